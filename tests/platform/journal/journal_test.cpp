// The system logs' facility as the forwarder relies on it: which logs exist is
// told by the sockets' paths, and a send that fails comes back as an errno
// value (what the forwarder names with strerror), not as 0.
#include "platform/journal/journal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/notify_socket.h"

namespace {

TEST(JournalSockets, ExistsOnlyWhereASocketIsBound) {
  testsupport::TempDir dir("zolt-journal");
  testsupport::NotifySocket socket(dir.Path() / "socket");
  ASSERT_TRUE(socket.Ok());
  const struct {
    const char* name;
    bool exists;
  } cases[] = {
      {"socket", true},
      {"missing", false},
      {"missing-dir/socket", false},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.Path() / c.name).string();
    EXPECT_EQ(journal::SocketExists(path.c_str()), c.exists) << path;
  }
}

TEST(JournalSend, RejectedEntryComesBackAsAnErrnoValue) {
  // The library checks the fields before it looks for the journal, so these
  // fail whether one runs or not.
  const std::vector<std::vector<std::string>> entries = {
      {},
      {"MESSAGE"},
      {"MESSAGE=ok", "=no name"},
  };
  for (const auto& fields : entries) {
    EXPECT_EQ(journal::SendJournal(fields), EINVAL) << fields.size() << " fields";
  }
}

}  // namespace
