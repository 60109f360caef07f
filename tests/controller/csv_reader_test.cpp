// CCsvReader: fields split at commas (and line ends), "##" for a comma, no quoting.
#include "controller/csv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CsvReader, FieldsOfALine) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;  // then empty fields for ever
  };
  const Case cases[] = {
      {"a,b", {"a", "b"}},         {"a,,b,", {"a", "", "b", ""}},
      {" a , b", {" a ", " b"}},   {"\"a,b\"", {"\"a", "b\""}},
      {"a##b,c", {"a,b", "c"}},    {"###,####,#####", {",#", ",,", ",,#"}},
      {"a\rb,c", {"a", "b", "c"}}, {"E", {"E"}},
  };
  for (const auto& c : cases) {
    CCsvReader reader(c.line);
    ASSERT_TRUE(reader.ReadLine()) << c.line;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.fields.size(); ++i) got.push_back(reader.NextField());
    EXPECT_EQ(got, c.fields) << c.line;
    EXPECT_EQ(reader.NextField(), "") << c.line;
    EXPECT_EQ(reader.NextField(), "") << c.line;
    EXPECT_TRUE(reader.LineUsedUp()) << c.line;
  }
}

// A field of many escapes (as a hostile controller may print): every "##" is
// one comma, an odd "#" at the end stays, and the fields around are intact.
TEST(CsvReader, ALargeFieldOfEscapes) {
  constexpr std::size_t PAIRS = 1 << 19;  // a 1 MB field
  std::string escapes;
  for (std::size_t i = 0; i < PAIRS; ++i) escapes += "##";
  CCsvReader reader("E," + escapes + "#,x\r\n");
  ASSERT_TRUE(reader.ReadLine());
  EXPECT_EQ(reader.NextField(), "E");
  const std::string field = reader.NextField();
  EXPECT_EQ(field.size(), PAIRS + 1);
  EXPECT_EQ(field, std::string(PAIRS, ',') + "#");
  EXPECT_EQ(reader.NextField(), "x");
}

TEST(CsvReader, LinesStopAtAnEmptyLine) {
  CCsvReader reader("x,1\ny\n\nz");
  ASSERT_TRUE(reader.ReadLine());
  EXPECT_EQ(reader.NextField(), "x");
  ASSERT_TRUE(reader.ReadLine());
  EXPECT_EQ(reader.NextField(), "y");
  EXPECT_FALSE(reader.ReadLine());
  EXPECT_TRUE(reader.LineUsedUp());

  EXPECT_FALSE(CCsvReader("").ReadLine());
  CCsvReader last("only");
  EXPECT_TRUE(last.ReadLine());
  EXPECT_FALSE(last.ReadLine());
}

}  // namespace
