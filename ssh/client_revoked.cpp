/*
 * Answers two questions about known-hosts text held in memory: which line revokes a given key for
 * a name, and which key types are listed for that name. Both lookups walk the text through
 * ForEachLineFields, which splits each line into fields and hands them to a callback that can end
 * the walk. Host fields come either as hashed entries, checked by HashedMatch, or as
 * comma-separated lists. Nothing is kept between calls, and a line that cannot be decoded or is
 * too short is passed over, not reported.
 */
#include "ssh/client_revoked.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/keys/crypto.h"

namespace ssh {
namespace {

// Base64 (standard alphabet, "=" padding) to bytes; false on a bad character.
bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  unsigned int bits = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else if (c == '=') {
      break;
    } else {
      return false;
    }
    // Older bits run off the top of the unsigned value harmlessly, as only the lowest count bits
    // are still owed. For "QU" the values 16 and 20 give 1044 with 12 bits; shifted right by 4
    // that yields 65, "A", and 4 bits wait for the next character.
    bits = (bits << 6) | static_cast<unsigned int>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return true;
}

// OpenSSH's pattern rules: "*" any run, "?" one character, letters in any case.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                                        std::tolower(static_cast<unsigned char>(text[t])))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt.
bool HashedMatch(std::string_view entry, const std::string& name) {
  // Callers have already checked for the "|1|" prefix, so removing three characters stays within
  // the entry.
  entry.remove_prefix(3);
  const std::size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  std::string salt, hash;
  if (!DecodeBase64(entry.substr(0, bar), salt) || !DecodeBase64(entry.substr(bar + 1), hash)) return false;
  std::array<BYTE, HMAC_SHA1_LENGTH> digest{};
  if (HmacSha1(reinterpret_cast<const BYTE*>(salt.data()), static_cast<DWORD>(salt.size()),
               reinterpret_cast<const BYTE*>(name.data()), static_cast<DWORD>(name.size()), digest) != ERROR_SUCCESS) {
    return false;
  }
  // The sizes are compared first, so a decoded hash of another length is a mismatch and memcmp
  // stays within both buffers.
  return digest.size() == hash.size() && std::memcmp(digest.data(), hash.data(), digest.size()) == 0;
}

// The fields are views into the line, valid only as long as the caller's text. Runs of blanks
// yield no empty fields, and a blank line yields none at all, so callers check the count before
// indexing.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Calls each(number from 1, the line's fields) for every line of the
// known-hosts text (CR LF or LF ends) until it returns false.
template <class F>
void ForEachLineFields(std::string_view text, F&& each) {
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Blank and comment lines are counted too, so the number is the line's position in the text.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(number, Fields(line))) return;
  }
}

}  // namespace

bool HostPatternsMatch(std::string_view patterns, const std::string& name) {
  if (patterns.starts_with("|1|")) return HashedMatch(patterns, name);
  bool matched = false;
  std::size_t start = 0;
  while (start <= patterns.size()) {
    std::size_t comma = patterns.find(',', start);
    if (comma == std::string_view::npos) comma = patterns.size();
    std::string_view pattern = patterns.substr(start, comma - start);
    start = comma + 1;
    const bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (pattern.empty() || !WildcardMatch(pattern, name)) continue;
    // A negated pattern that fits excludes the name whatever else fits.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

// Returns the number of the first matching line, or 0 for none, which is unambiguous as lines
// count from 1. The key is compared as raw decoded bytes; the type field is not consulted.
std::size_t FindRevokedLine(std::string_view knownHosts, const std::string& name, const char* key,
                            std::size_t keyLength) {
  std::string blob;
  std::size_t found = 0;
  ForEachLineFields(knownHosts, [&](std::size_t number, const std::vector<std::string_view>& fields) {
    // @revoked HOSTS TYPE KEY [COMMENT]
    if (fields.size() < 4 || !EqualsIgnoringCase(fields[0], "@revoked")) return true;
    if (!DecodeBase64(fields[3], blob) || blob.size() != keyLength || std::memcmp(blob.data(), key, keyLength) != 0) {
      return true;
    }
    if (!HostPatternsMatch(fields[1], name)) return true;
    found = number;
    return false;
  });
  return found;
}

// Types come in order of first appearance, without repeats. Marker lines are skipped, as their
// first field is not a host list.
std::vector<std::string> ListedKeyTypesInOrder(std::string_view knownHosts, const std::string& name) {
  std::vector<std::string> types;
  ForEachLineFields(knownHosts, [&](std::size_t, const std::vector<std::string_view>& fields) {
    // HOSTS TYPE KEY [COMMENT]
    if (fields.size() < 3 || fields[0].starts_with('#') || fields[0].starts_with('@')) return true;
    bool listed = false;
    if (fields[0].starts_with("|1|")) {
      listed = HashedMatch(fields[0], name);
    } else {
      std::size_t from = 0;
      while (!listed && from <= fields[0].size()) {
        std::size_t comma = fields[0].find(',', from);
        if (comma == std::string_view::npos) comma = fields[0].size();
        listed = fields[0].substr(from, comma - from) == name;
        from = comma + 1;
      }
    }
    const std::string type(fields[1]);
    if (listed && std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    return true;
  });
  return types;
}

}  // namespace ssh
