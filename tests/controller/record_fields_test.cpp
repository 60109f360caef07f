// The journal fields of a record: its columns, split at commas only, so that
// a CR or LF inside a column cannot start another field or make one up.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "controller/record_output.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Flattens what RecordFields yields into name and value pairs, in the order given, so that one
// vector comparison catches a wrong name, a wrong value, a changed order and an extra or missing
// field.
Fields Of(const std::string& record) {
  Fields out;
  for (const auto& f : zolt2::RecordFields(record)) out.emplace_back(f.name, f.value);
  return out;
}

TEST(RecordFields, AreTheColumnsSplitAtCommasOnly) {
  struct Case {
    const char* name;
    std::string record;
    Fields fields;
  };
  // Each record begins at its severity, without an Index. A column's position picks its name, so
  // an empty column yields no field but still counts: in "W,,PSU,,,,a##b\nc,x" PSU is the third
  // column and so the source, though no service state comes out. "a##b" is not split there; it
  // stays in the seventh column and its value reads "a,b".
  const Case cases[] = {
      {"a record",
       "E,Active,FAN,2024-05-01,7,0x1,Fan 1 failed,False",
       {{"ZOLT_CTL_SEVERITY", "E"},
        {"ZOLT_CTL_SERVICE_STATE", "Active"},
        {"ZOLT_CTL_SOURCE", "FAN"},
        {"ZOLT_CTL_DATE", "2024-05-01"},
        {"ZOLT_CTL_SEQUENCE", "7"},
        {"ZOLT_CTL_EVENT_ID", "0x1"},
        {"ZOLT_CTL_MESSAGE", "Fan 1 failed"},
        {"ZOLT_CTL_AUXLOG", "False"}}},
      {"a CR inside a column",
       "E,Active,FAN,d,7,0x1,one\rPRIORITY=0,False",
       {{"ZOLT_CTL_SEVERITY", "E"},
        {"ZOLT_CTL_SERVICE_STATE", "Active"},
        {"ZOLT_CTL_SOURCE", "FAN"},
        {"ZOLT_CTL_DATE", "d"},
        {"ZOLT_CTL_SEQUENCE", "7"},
        {"ZOLT_CTL_EVENT_ID", "0x1"},
        {"ZOLT_CTL_MESSAGE", "one\rPRIORITY=0"},
        {"ZOLT_CTL_AUXLOG", "False"}}},
      {"a LF inside a column, ## for a comma, empty columns left out",
       "W,,PSU,,,,a##b\nc,x",
       {{"ZOLT_CTL_SEVERITY", "W"},
        {"ZOLT_CTL_SOURCE", "PSU"},
        {"ZOLT_CTL_MESSAGE", "a,b\nc"},
        {"ZOLT_CTL_AUXLOG", "x"}}},
      {"fewer columns", "I,Active", {{"ZOLT_CTL_SEVERITY", "I"}, {"ZOLT_CTL_SERVICE_STATE", "Active"}}},
      {"no record", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(c.record), c.fields) << c.name;
}

}  // namespace
