// The diagnostic log's escaper also shows the characters that break or
// reorder a line unseen (U+2028, U+2029, the bidirectional controls)
// escaped, as the viewer does, whether the line is otherwise plain or not.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "tests/support/files.h"

namespace {

TEST(DiagLogHidden, SeparatorsAndBidirectionalControlsAreEscaped) {
  DropAllLoggers();
  testsupport::TempDir temp("zolt-diaglog-hidden");
  const std::filesystem::path base = temp.Path() / "diag";
  CreateLogger(Utf8ToWide(base.string()), 8192, 1024 * 1024, 1, 0);
  LogInfo(
      "plain \xe2\x80\xae"
      "txt.exe");
  LogInfo("with a control \x1b and \xe2\x80\xa8 a separator");
  FlushLog();
  DropAllLoggers();
  std::ifstream in(base.string() + ".txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[info] plain \\u202etxt.exe\r\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[info] with a control \\x1b and \\u2028 a separator\r\n"), std::string::npos)
      << text.str();
}

}  // namespace
