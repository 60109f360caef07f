/*
 * Creates temporary directories that go with their object, reads and replaces whole files,
 * converts paths to and from UTF-8 and polls conditions. Directory names and the paths in error
 * texts go through the two converters, so they stay UTF-8 whatever the platform's narrow encoding
 * is. Failures to create or write are thrown as runtime_error or filesystem_error, while clearing
 * up in the destructor ignores them.
 */
#include "tests/support/files.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
  // create_directory fails on a name that exists, so no two objects (nor
  // processes) ever share a directory; the random part makes a clash rare.
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device entropy;
  std::mt19937_64 random((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^
                         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + "-";
    // sizeof counts the terminating zero of the array, so one is taken off and the index runs from
    // 0 to 61.
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
    const fs::path candidate = base / Utf8Path(name);
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      // For its owner only, as mkdtemp makes it.
      fs::permissions(candidate, fs::perms::owner_all, ec);
      path_ = candidate;
      return;
    }
    // An existing directory makes create_directory return false without an error, and the next
    // name is tried. A real error, such as a base that cannot be written, would recur with other
    // names and ends the search at once.
    if (ec) throw std::runtime_error("cannot make " + Utf8String(candidate) + ": " + ec.message());
  }
  throw std::runtime_error("no free temporary directory name " + prefix + "-XXXXXX under " + Utf8String(base));
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path Utf8Path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8String(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  fs::path temp = path;
  // The suffix is added to the whole name, "a.yml" becoming "a.yml.tmp" in the same directory, so
  // the rename stays within one file system.
  temp += ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename gives the file its
    // final name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + Utf8String(temp));
  }
  fs::rename(temp, path);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  return condition();
}

}  // namespace testsupport
