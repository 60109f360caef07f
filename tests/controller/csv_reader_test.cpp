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

// The reader reads a view of a text in place and keeps a temporary text it is
// given: from either, and from a literal, the same lines and fields.
TEST(CsvReader, SameFieldsFromAViewALiteralAndATemporaryText) {
  auto fields = [](CCsvReader& reader) {
    std::vector<std::vector<std::string>> lines;
    while (reader.ReadLine()) {
      lines.emplace_back();
      while (!reader.LineUsedUp()) lines.back().push_back(reader.NextField());
    }
    return lines;
  };
  // A CR ends a field too, so a CR LF line has an empty field last.
  const char* literal =
      "E,Active,src,2024##01##02\r\n"
      "W,,x\n"
      "I,####\n"
      "\n"
      "after the empty line";
  const std::vector<std::vector<std::string>> expected = {
      {"E", "Active", "src", "2024,01,02", ""}, {"W", "", "x"}, {"I", ",,"}};
  const std::string text = literal;
  CCsvReader fromView{std::string_view(text)};
  EXPECT_EQ(fields(fromView), expected);
  CCsvReader fromLiteral(literal);
  EXPECT_EQ(fields(fromLiteral), expected);
  // The temporary is gone once the reader is made and another text takes its
  // storage: a reader that only viewed it would read that one.
  auto make = [](const char* t) { return std::string(t); };
  CCsvReader fromTemporary(make(literal));
  std::string reuse(text.size(), '#');
  EXPECT_EQ(fields(fromTemporary), expected);
  // A short temporary, held in the string object itself, not on the heap.
  CCsvReader shortTemporary(std::string("a,b"));
  std::string other(3, ',');
  EXPECT_EQ(fields(shortTemporary), (std::vector<std::vector<std::string>>{{"a", "b"}}));
}

}  // namespace
