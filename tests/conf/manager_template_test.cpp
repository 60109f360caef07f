// The load pipeline of the manager template: order of the steps, the error
// texts of exceptions, when ReportError is called, and that a failed load
// leaves the caller's record alone.
#include "conf/manager_template.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/conf/test_env.h"

namespace {

namespace fs = std::filesystem;
using conftest::W;

// A manager whose steps are scripted by the test.
class CProbe : public conf::CManagerTemplate<std::string> {
 public:
  // The three scripts pass by default, so a test replaces just the step it wants to fail or throw.
  std::function<bool(const YAML::Node&)> checkKeys = [](const YAML::Node&) { return true; };
  std::function<bool()> parse = [] { return true; };
  std::function<bool()> validate = [] { return true; };
  // Names of the steps in the order they were entered; a step is recorded before its script runs,
  // so one that fails or throws is listed too.
  std::vector<std::string> steps;
  std::vector<std::string> reports;

  bool CheckKeys(const YAML::Node& root) override {
    steps.push_back("CheckKeys");
    return checkKeys(root);
  }
  bool Parse(const YAML::Node& root, std::string& out) override {
    steps.push_back("Parse");
    // The output is filled before the script decides the result. A failing Parse has therefore
    // already written "loaded", which is how the tests can tell whether Load works on a record
    // apart from the caller's.
    out = root["value"].as<std::string>();
    return parse();
  }
  bool Validate(std::string&) override {
    steps.push_back("Validate");
    return validate();
  }
  void ReportError(const std::string& text) override { reports.push_back(text); }
};

class ManagerTemplate : public conftest::TempRootTest {};

TEST_F(ManagerTemplate, StepsRunInOrderAndStopAtTheFirstFalse) {
  const fs::path path = Write("probe.yml", "value: loaded\n");
  struct Case {
    const char* name;
    int failingStep;  // 0: none, 1 CheckKeys, 2 Parse, 3 Validate
    std::vector<std::string> steps;
  } cases[] = {
      {"all pass", 0, {"CheckKeys", "Parse", "Validate"}},
      {"CheckKeys fails", 1, {"CheckKeys"}},
      {"Parse fails", 2, {"CheckKeys", "Parse"}},
      {"Validate fails", 3, {"CheckKeys", "Parse", "Validate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CProbe probe;
    // Scripts for all three steps are set in each round, and at most one returns false. With
    // failingStep 2, CheckKeys passes and Parse returns false, so the steps are CheckKeys and
    // Parse, Load returns false and out is still "before".
    probe.checkKeys = [&](const YAML::Node&) { return c.failingStep != 1; };
    probe.parse = [&] { return c.failingStep != 2; };
    probe.validate = [&] { return c.failingStep != 3; };
    std::string out = "before";
    EXPECT_EQ(probe.Load(path.string(), out), c.failingStep == 0);
    EXPECT_EQ(probe.steps, c.steps);
    EXPECT_EQ(out, c.failingStep == 0 ? "loaded" : "before");
    EXPECT_TRUE(probe.reports.empty());  // a failed check is the caller's to report
  }
}

TEST_F(ManagerTemplate, ExceptionsBecomeErrorTextsAndAreReported) {
  const fs::path path = Write("probe.yml", "value: loaded\n");
  struct Case {
    const char* name;
    // Runs as the Validate step. The lambdas that do nothing but throw need the written bool
    // return type, because a deduced void would not convert to this function type.
    std::function<bool()> thrower;
    std::string error;
  } cases[] = {
      {"YAML", [] { return YAML::Node().as<int>() == 0; }, "YAML::Exception ("},
      {"stream", []() -> bool { throw std::ios_base::failure("stream broke"); }, "std::ios_base::failure ("},
      {"standard", []() -> bool { throw std::runtime_error("went wrong"); }, "std::exception (went wrong)"},
      {"anything else", []() -> bool { throw 42; }, "unknown error  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CProbe probe;
    // Validate is the last step, so when the exception comes Parse has already produced "loaded";
    // out must still read "before" afterwards.
    probe.validate = c.thrower;
    std::string out = "before";
    EXPECT_FALSE(probe.Load(path.string(), out));
    EXPECT_EQ(probe.GetErrorText().rfind(c.error, 0), 0u) << probe.GetErrorText();
    // Comparing whole vectors demands exactly one report, with the same text GetErrorText returns.
    EXPECT_EQ(probe.reports, std::vector<std::string>{probe.GetErrorText()});
    EXPECT_EQ(out, "before");
  }
}

TEST_F(ManagerTemplate, MissingFileIsReportedAndTheNextLoadStartsClean) {
  // One probe serves both loads on purpose: the error text of the first must be gone after the
  // second.
  CProbe probe;
  std::string out;
  const std::string missing = (Root() / "missing.yml").string();
  EXPECT_FALSE(probe.Load(missing, out));
  EXPECT_EQ(probe.GetErrorText(), missing + " File Not Exist.");
  EXPECT_EQ(probe.reports, std::vector<std::string>{missing + " File Not Exist."});
  // A missing file ends the load before CheckKeys, so no step sees an empty document.
  EXPECT_TRUE(probe.steps.empty());

  const fs::path path = Write("probe.yml", "value: ok\n");
  EXPECT_TRUE(probe.Load(W(path.string()), out));
  EXPECT_EQ(probe.GetErrorText(), "");
  EXPECT_EQ(out, "ok");
}

// A folder whose name goes beyond ASCII, in characters the ANSI code page
// holds (narrow paths are in it): the file loads by either form of its path.
TEST_F(ManagerTemplate, AFileInAFolderNamedBeyondAsciiLoads) {
  WString folder;
  for (const WString& name : {WString(WIDE("caf\u00e9")), WString(WIDE("\u65e5\u672c"))}) {
    // A name qualifies if it survives the trip to the narrow code page and back. The first that
    // does is taken, so under UTF-8, which holds both, the accented name is used.
    if (ToWide(ToNarrow(name)) == name) {
      folder = name;
      break;
    }
  }
  ASSERT_FALSE(folder.empty()) << "the ANSI code page holds none of the names";
  const fs::path path = Write(WideToUtf8(folder) + "/probe.yml", "value: loaded\n");
  const WString wide = W(testsupport::Utf8String(path));
  // Both rounds load the same file, the first through the wide overload and the second through the
  // narrow one.
  for (const bool narrow : {false, true}) {
    SCOPED_TRACE(narrow ? "narrow path" : "wide path");
    CProbe probe;
    std::string out;
    EXPECT_TRUE(narrow ? probe.Load(ToNarrow(wide), out) : probe.Load(wide, out)) << probe.GetErrorText();
    EXPECT_EQ(out, "loaded");
  }
}

TEST_F(ManagerTemplate, KeyChecks) {
  CProbe probe;
  // The keys "empty" and "tilde" both hold YAML null, while "quoted" holds an empty string, which
  // is a value.
  const YAML::Node root = YAML::Load("present: 1\nempty:\ntilde: ~\nquoted: \"\"\n");
  EXPECT_TRUE(probe.CheckKeyDefined(root, "present"));
  // Being defined asks no more than that the key is there, so a null value passes here and is
  // refused by CheckKeyNotNull below.
  EXPECT_TRUE(probe.CheckKeyDefined(root, "empty"));
  EXPECT_FALSE(probe.CheckKeyDefined(root, "absent"));
  EXPECT_EQ(probe.GetErrorText(), "absent not found.");

  EXPECT_TRUE(probe.CheckKeyNotNull(root, "present"));
  EXPECT_TRUE(probe.CheckKeyNotNull(root, "quoted"));
  // An absent key gets the same message as a null one, not the "not found" text of
  // CheckKeyDefined.
  for (const char* key : {"empty", "tilde", "absent"}) {
    EXPECT_FALSE(probe.CheckKeyNotNull(root, key));
    EXPECT_EQ(probe.GetErrorText(), std::string(key) + " Setting value is invalid.");
  }
  EXPECT_FALSE(root["absent"].IsDefined());  // the checks add no keys
}

// Japanese user interface: the texts come from the catalog.
TEST_F(ManagerTemplate, KeyCheckTextsInJapanese) {
#ifdef _WIN32
  GTEST_SKIP() << "the user-interface language is the system's on Windows, not chosen by LANG";
#endif
  CProbe probe;
  const YAML::Node root = YAML::Load("present: 1\n");
  // LANG changes after the probe is built, so the text must follow the language in force when the
  // check fails.
  setenv("LANG", "ja_JP.UTF-8", 1);
  EXPECT_FALSE(probe.CheckKeyDefined(root, "absent"));
  EXPECT_EQ(probe.GetErrorText(), "absent が見つかりません。");
}

}  // namespace
