// The SSH library the program is built on: libssh2 1.11 or later (1.10 knows
// no rsa-sha2 host keys, AES-GCM or ETM MACs), the same release in the header
// and in the code linked, and linked in statically, so that the system's
// older shared libssh2 can never take its place at run time.
#include <libssh2.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SshLibrary, IsRelease111OrLaterInTheHeaderAndTheLinkedCode) {
  EXPECT_GE(LIBSSH2_VERSION_NUM, 0x010b00) << "header of libssh2 " << LIBSSH2_VERSION;
  const char* linked = libssh2_version(0);
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(std::string(linked), LIBSSH2_VERSION) << "the header is not of the library linked";
  EXPECT_NE(libssh2_version(0x010b00), nullptr) << "linked libssh2 " << linked;
}

TEST(SshLibrary, IsNotASharedLibraryAtRunTime) {
#ifdef _WIN32
  GTEST_SKIP() << "scripts/windows checks that the program imports only system DLLs";
#else
  std::ifstream maps("/proc/self/maps");
  ASSERT_TRUE(maps.is_open());
  std::string line, shared;
  std::size_t lines = 0;
  while (std::getline(maps, line)) {
    ++lines;
    if (line.find("libssh2.so") != std::string::npos) shared += line + '\n';
  }
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(shared, "");
#endif
}

}  // namespace
