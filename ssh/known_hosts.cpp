// Known-hosts text in UTF-8, UTF-8 with a mark or UTF-16 with a mark, read
// into the library line by line.
#include "ssh/known_hosts.h"

#include "platform/files/files.h"
#include "platform/text/utf16.h"

namespace ssh {

bool KnownHostsText(std::string_view bytes, std::string& utf8, std::string& why) {
  utf8.clear();
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    utf8.assign(bytes.substr(3));
    return true;
  }
  const bool little = bytes.starts_with("\xFF\xFE");
  if (!little && !bytes.starts_with("\xFE\xFF")) {
    utf8.assign(bytes);
    return true;
  }
  const char* encoding = little ? "UTF-16 LE" : "UTF-16 BE";
  const std::string_view body = bytes.substr(2);
  if (body.size() % 2 != 0) {
    why = std::string("it is ") + encoding + " with an odd number of bytes";
    return false;
  }
  WString wide;
  wide.reserve(body.size() / 2);
  for (std::size_t i = 0; i < body.size(); i += 2) {
    const auto a = static_cast<unsigned char>(body[i]);
    const auto b = static_cast<unsigned char>(body[i + 1]);
    wide.push_back(static_cast<WCHAR>(little ? a | (b << 8) : (a << 8) | b));
  }
  bool lone = false;
  text::EncodeUtf8(wide, nullptr, &lone, utf8);
  if (lone) {
    utf8.clear();
    why = std::string("it is ") + encoding + " with a surrogate that has no pair";
    return false;
  }
  return true;
}

int ReadKnownHostsLines(LIBSSH2_KNOWNHOSTS* hosts, std::string_view text) {
  int lines = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string line(text.substr(0, lf == std::string_view::npos ? text.size() : lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.push_back('\n');
    if (const int rc = libssh2_knownhost_readline(hosts, line.c_str(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
        rc != 0) {
      return rc < 0 ? rc : LIBSSH2_ERROR_KNOWN_HOSTS;
    }
    ++lines;
  }
  return lines;
}

bool ReadKnownHostsFile(const WString& path, std::string& utf8, std::string& why) {
  std::string bytes;
  if (ReadFileContentsW(path.c_str(), bytes) != 0) {
    why = "the file cannot be read";
    return false;
  }
  return KnownHostsText(bytes, utf8, why);
}

}  // namespace ssh
