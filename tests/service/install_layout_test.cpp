// What "cmake --install" lays out for an administrator: the systemd unit made
// for the prefix installed to (hardened, and accepted by systemd-analyze
// verify), a refused prefix the unit could not hold, and man pages that
// render without a warning.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "service_fixture.h"

namespace fs = std::filesystem;

namespace {

// The build directory the tests belong to: the parent of its bin/.
fs::path BuildDir() { return fs::path(ZOLT_BIN_DIR).parent_path(); }

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Shell {
  int exitCode = -1;
  std::string output;
};

// Runs a shell command line with its standard output and error together.
Shell Sh(const std::string& command) {
  Shell result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveProgram(const std::string& name) { return Sh("command -v " + name + " >/dev/null").exitCode == 0; }

class InstallLayout : public ::testing::Test {
 protected:
  Shell Install(const fs::path& prefix) {
    return Sh("cmake --install " + Quoted(BuildDir().string()) + " --prefix " + Quoted(prefix.string()));
  }
  testsupport::TempDir temp_{"zolt-layout"};
  const fs::path dir_ = temp_.Path();
};

TEST_F(InstallLayout, TheUnitIsMadeForThePrefixAndIsHardened) {
  // A prefix other than the one configured, with a blank in it.
  const fs::path prefix = dir_ / "opt dir" / "zolt-eventlogger";
  const Shell installed = Install(prefix);
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  const fs::path unit = prefix / "lib" / "systemd" / "system" / "zolt-eventlogger.service";
  const std::string text = svctest::ReadFile(unit);
  ASSERT_FALSE(text.empty()) << unit;
  const std::string p = prefix.string();
  for (const std::string& line : {
           "ExecStart=\"" + p + "/bin/zolt-sc\" run ZOLTEventloggerV1",
           std::string("NoNewPrivileges=yes"),
           std::string("ProtectSystem=strict"),
           std::string("ProtectHome=yes"),
           std::string("PrivateTmp=yes"),
           "ReadWritePaths=\"" + p + "/log\" \"" + p + "/PersistentData\" /var/lib/zolt-platform",
           std::string("Environment=ZOLT_PLATFORM_ROOT=/var/lib/zolt-platform"),
           std::string("CapabilityBoundingSet="),
           std::string("SystemCallFilter=@system-service"),
           std::string("UMask=0077"),
           std::string("ProtectProc=invisible"),
       }) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // One line, however many parts add it.
  const std::regex rateLimit("\nLogRateLimitIntervalSec=0\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), rateLimit), std::sregex_iterator()), 1);
  EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z_]+@"))) << "a placeholder is left:\n" << text;
  // The directories the unit makes writable exist, or systemd refuses to start it.
  EXPECT_TRUE(fs::is_directory(prefix / "log"));
  EXPECT_TRUE(fs::is_directory(prefix / "PersistentData"));

  if (!HaveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const Shell verify = Sh("systemd-analyze verify " + Quoted(unit.string()));
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
  // The exposure systemd rates the unit at ("... 1.7 OK"), 10 being the worst.
  const Shell security = Sh("systemd-analyze security --offline=true " + Quoted(unit.string()) + " 2>&1");
  std::smatch score;
  ASSERT_TRUE(std::regex_search(security.output, score, std::regex("exposure level for \\S+: ([0-9.]+)")))
      << security.output;
  EXPECT_LE(std::stod(score[1].str()), 2.5) << security.output;
}

// A prefix the unit's syntax would read otherwise is refused.
TEST_F(InstallLayout, APrefixTheUnitCannotHoldIsRefused) {
  for (const char* name : {"q\"uo te", "per%cent", "dol$lar"}) {
    SCOPED_TRACE(name);
    const fs::path prefix = dir_ / name / "zolt";
    const Shell installed = Install(prefix);
    EXPECT_NE(installed.exitCode, 0) << installed.output;
    // CMake wraps its messages: compared with the blanks folded.
    const std::string folded = std::regex_replace(installed.output, std::regex("\\s+"), " ");
    EXPECT_NE(folded.find("cannot be written in a systemd unit"), std::string::npos) << installed.output;
    EXPECT_FALSE(fs::exists(prefix / "lib" / "systemd" / "system" / "zolt-eventlogger.service"));
  }
}

// Every program has its page, in its section, installed under share/man, and
// each renders without a warning.
TEST_F(InstallLayout, ManPagesAreInstalledAndRenderCleanly) {
  const fs::path prefix = dir_ / "zolt";
  const Shell installed = Install(prefix);
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  const std::vector<std::pair<std::string, std::string>> pages = {{"zolt-eventlogger", "8"},
                                                                  {"zolt-sc", "1"},
                                                                  {"zolt-eventlog", "1"},
                                                                  {"zolt-check", "1"},
                                                                  {"zolt-controller-sim", "1"}};
  const bool groff = HaveProgram("groff");
  const bool man = HaveProgram("man");
  for (const auto& [name, section] : pages) {
    SCOPED_TRACE(name);
    const fs::path page = prefix / "share" / "man" / ("man" + section) / (name + "." + section);
    ASSERT_TRUE(fs::exists(page)) << page;
    if (groff) {
      const Shell warnings = Sh("LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z " + Quoted(page.string()));
      EXPECT_EQ(warnings.exitCode, 0) << warnings.output;
      EXPECT_EQ(warnings.output, "");
    }
    if (man) {
      const Shell shown = Sh("MANWIDTH=80 LC_ALL=C.UTF-8 man -l " + Quoted(page.string()));
      EXPECT_EQ(shown.exitCode, 0) << shown.output;
      for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"}) {
        EXPECT_NE(shown.output.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
      }
    }
  }
  if (!groff || !man) GTEST_SKIP() << "groff or man is not installed: only the files were checked";
}

}  // namespace
