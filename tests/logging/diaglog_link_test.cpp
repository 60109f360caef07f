// A link where the log file goes is not followed: whoever may write the log's
// folder could otherwise make the service append to any file. The link goes,
// its target is left as it was, and the log says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "tests/support/files.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DiagLogLink, ALinkAtTheLogFileIsReplacedNotFollowed) {
  namespace fs = std::filesystem;
  DropAllLoggers();
  testsupport::TempDir temp("zolt-diaglog-link");
  const fs::path secret = temp.Path() / "secret";
  { std::ofstream(secret) << "root only\n"; }
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path base = temp.Path() / "diag";
  fs::create_symlink(secret, base.string() + ".txt");
  CreateLogger(Utf8ToWide(base.string()), 8192, 1024 * 1024, 1, 0);
  LogInfo("a line");
  FlushLog();
  DropAllLoggers();
  EXPECT_EQ(ReadAll(secret), "root only\n");
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path file = base.string() + ".txt";
  EXPECT_FALSE(fs::is_symlink(file));
  const std::string text = ReadAll(file);
  EXPECT_NE(text.find("[warning] the log file was a symbolic link: the link was removed"), std::string::npos) << text;
  EXPECT_NE(text.find("[info] a line\r\n"), std::string::npos) << text;
}

}  // namespace
