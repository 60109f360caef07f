// What the service makes is private whatever umask it was started with:
// zolt-sc hands the caller's umask on, and the systemd unit's UMask=0077 is
// not what may keep the state, the log and the key container from others.
#include <sys/stat.h>

#include <set>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

// Sets the umask for the scope (the programs started in it inherit it).
class CUmask {
 public:
  explicit CUmask(mode_t mask) : old_(::umask(mask)) {}
  ~CUmask() { ::umask(old_); }
  CUmask(const CUmask&) = delete;
  CUmask& operator=(const CUmask&) = delete;

 private:
  mode_t old_;
};

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

std::set<fs::path> Tree(const fs::path& top) {
  std::set<fs::path> out;
  std::error_code ec;
  if (!fs::exists(top, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(it->path());
  }
  return out;
}

class ModesE2E : public ServiceTest {};

TEST_F(ModesE2E, UnderUmask000NothingTheServiceMakesIsWritableByOthers) {
  StartController();
  sim_->WriteTable({RecordLine(1, "E", "01/02/2026 10:00:00", 1, "fan 1 failed")});
  // The service makes these itself.
  fs::remove_all(inst_->Prefix() / "PersistentData");
  const fs::path root = temp_->Path() / "platform";
  const std::set<fs::path> before = Tree(inst_->Prefix());
  {
    const CUmask open(0);
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(WaitForPollAfterLastStart()) << inst_->LogText();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(root / "metrics" / "zolt_eventlogger.prom"); }, 30s));
    StopService();
  }

  // Every file and folder made under the installation and the platform root.
  std::set<fs::path> made;
  for (const auto& p : Tree(inst_->Prefix())) {
    if (before.count(p) == 0) made.insert(p);
  }
  for (const auto& p : Tree(root)) made.insert(p);
  for (const fs::path& must :
       {inst_->StateFile(), inst_->StateFile().parent_path(), inst_->LogBase().parent_path(),
        fs::path(inst_->LogBase().string() + ".txt"), root / "metrics", root / "keys" / "ZOLTEventLogger"}) {
    EXPECT_EQ(made.count(must), 1u) << must;
  }
  for (const auto& p : made) {
    if (fs::is_symlink(p)) continue;
    EXPECT_EQ(ModeOf(p) & (S_IWGRP | S_IWOTH), 0u) << p << " is " << std::oct << ModeOf(p);
  }
  // The records (state, log) are for the service's group at most; the key
  // container for the service alone.
  for (const fs::path& p : {inst_->StateFile(), fs::path(inst_->LogBase().string() + ".txt")}) {
    EXPECT_EQ(ModeOf(p), 0640u) << p << " is " << std::oct << ModeOf(p);
  }
  for (const fs::path& p : {inst_->StateFile().parent_path(), inst_->LogBase().parent_path(), root / "metrics"}) {
    EXPECT_EQ(ModeOf(p), 0750u) << p << " is " << std::oct << ModeOf(p);
  }
  EXPECT_EQ(ModeOf(root / "metrics" / "zolt_eventlogger.prom"), 0640u);
  EXPECT_EQ(ModeOf(root / "keys"), 0700u);
  EXPECT_EQ(ModeOf(root / "keys" / "ZOLTEventLogger"), 0600u);
}

}  // namespace
}  // namespace e2e
