// The system error texts: every code the system can meet has a text in both
// languages, shaped as the system formatter returns it.
#include "platform/text/syserror.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#ifndef _WIN32
#include "platform/eventlog/eventlog.h"
#include "platform/files/statefiles.h"
#include "platform/net/winsock.h"
#endif

namespace {

// The codes declared for the system (platform/core/types.h), which the stand-ins
// translate their failures into.
constexpr DWORD KNOWN_CODES[] = {
    ERROR_SUCCESS,
    ERROR_INVALID_FUNCTION,
    ERROR_FILE_NOT_FOUND,
    ERROR_PATH_NOT_FOUND,
    ERROR_ACCESS_DENIED,
    ERROR_INVALID_HANDLE,
    ERROR_NOT_ENOUGH_MEMORY,
    ERROR_INVALID_DATA,
    ERROR_OUTOFMEMORY,
    ERROR_WRITE_FAULT,
    ERROR_READ_FAULT,
    ERROR_HANDLE_DISK_FULL,
    ERROR_NOT_SUPPORTED,
    ERROR_FILE_EXISTS,
    ERROR_INVALID_PARAMETER,
    ERROR_DISK_FULL,
    ERROR_INSUFFICIENT_BUFFER,
    ERROR_INVALID_NAME,
    ERROR_DIR_NOT_EMPTY,
    ERROR_BAD_PATHNAME,
    ERROR_ALREADY_EXISTS,
    ERROR_FILENAME_EXCED_RANGE,
    ERROR_MORE_DATA,
    ERROR_NO_MORE_ITEMS,
    ERROR_NO_UNICODE_TRANSLATION,
    ERROR_SERVICE_REQUEST_TIMEOUT,
    ERROR_INVALID_SERVICE_CONTROL,
    ERROR_SERVICE_NO_THREAD,
    ERROR_SERVICE_DATABASE_LOCKED,
    ERROR_SERVICE_ALREADY_RUNNING,
    ERROR_SERVICE_DISABLED,
    ERROR_SERVICE_DOES_NOT_EXIST,
    ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
    ERROR_SERVICE_NOT_ACTIVE,
    ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
    ERROR_EXCEPTION_IN_SERVICE,
    ERROR_SERVICE_SPECIFIC_ERROR,
    ERROR_PROCESS_ABORTED,
    ERROR_SERVICE_MARKED_FOR_DELETE,
    ERROR_SERVICE_EXISTS,
    ERROR_SHUTDOWN_IN_PROGRESS,
    ERROR_INVALID_SERVICE_ACCOUNT,
    ERROR_RESOURCE_TYPE_NOT_FOUND,
    ERROR_MR_MID_NOT_FOUND,
    WSAEINTR,
    WSAEBADF,
    WSAEACCES,
    WSAEFAULT,
    WSAEINVAL,
    WSAEMFILE,
    WSAEWOULDBLOCK,
    WSAEINPROGRESS,
    WSAEALREADY,
    WSAENOTSOCK,
    WSAEMSGSIZE,
    WSAEPROTOTYPE,
    WSAEPROTONOSUPPORT,
    WSAEAFNOSUPPORT,
    WSAEADDRINUSE,
    WSAEADDRNOTAVAIL,
    WSAENETDOWN,
    WSAENETUNREACH,
    WSAENETRESET,
    WSAECONNABORTED,
    WSAECONNRESET,
    WSAENOBUFS,
    WSAEISCONN,
    WSAENOTCONN,
    WSAETIMEDOUT,
    WSAECONNREFUSED,
    WSAEHOSTDOWN,
    WSAEHOSTUNREACH,
    WSASYSNOTREADY,
    WSAVERNOTSUPPORTED,
    WSANOTINITIALISED,
    WSAHOST_NOT_FOUND,
    WSATRY_AGAIN,
    WSANO_RECOVERY,
    WSANO_DATA,
    // HRESULTs on Windows: negative longs there.
    static_cast<DWORD>(NTE_BAD_DATA),
    static_cast<DWORD>(NTE_BAD_LEN),
    static_cast<DWORD>(NTE_BAD_KEY),
    static_cast<DWORD>(NTE_BAD_ALGID),
    static_cast<DWORD>(NTE_BAD_KEYSET),
    static_cast<DWORD>(NTE_KEYSET_NOT_DEF),
    static_cast<DWORD>(NTE_BAD_KEYSET_PARAM),
    static_cast<DWORD>(NTE_EXISTS),
    static_cast<DWORD>(NTE_NO_MEMORY),
    static_cast<DWORD>(NTE_FAIL),
    static_cast<DWORD>(CRYPT_E_ASN1_BADTAG),
    static_cast<DWORD>(CRYPT_E_NOT_FOUND),
};

// Serves as the test for the language: the English text must have no unit above 0x7F and the
// Japanese one at least one, so a Japanese entry that fell back to English would be caught.
bool HasNonAscii(const WString& text) {
  for (WCHAR c : text) {
    if (c > 0x7F) return true;
  }
  return false;
}

// False for an empty text, which is how a code without a text fails first in the test below.
bool EndsWithCrLf(const WString& text) { return text.size() >= 2 && text.ends_with(WIDE("\r\n")); }

// Checks the shape of both texts of each listed code, then that no two English texts are alike.
TEST(SystemErrorText, EveryKnownCodeHasBothLanguages) {
  std::set<WString> english;
  for (DWORD code : KNOWN_CODES) {
    WString en = FormatSystemMessageW(code, LANG_ENGLISH_US);
    WString ja = FormatSystemMessageW(code, LANG_JAPANESE_JAPAN);
    // Must be an ASSERT: for an empty text the line-end check further down would pass, as find()
    // gives npos and size() - 1 wraps round to the same value.
    ASSERT_TRUE(EndsWithCrLf(en)) << code;
    ASSERT_TRUE(EndsWithCrLf(ja)) << code;
    EXPECT_GT(en.size(), 10u) << code;
    EXPECT_FALSE(HasNonAscii(en)) << code;
    EXPECT_TRUE(HasNonAscii(ja)) << code;
    // One line of text: no line end before the final one.
    EXPECT_EQ(en.find(WIDE('\n')), en.size() - 1) << code;
    // The first line feed has to be the last unit. With the CR LF ending already established, that
    // rules out a line break inside the text.
    EXPECT_EQ(ja.find(WIDE('\n')), ja.size() - 1) << code;
    // The set drops duplicates, so its final size equals the length of KNOWN_CODES only if each
    // entry has its own sentence. ERROR_NOT_ENOUGH_MEMORY and ERROR_OUTOFMEMORY therefore need
    // different wording, and listing one code twice fails as well.
    english.insert(en);
  }
  // Distinct codes read differently, so a reader can tell the failures apart.
  EXPECT_EQ(english.size(), std::size(KNOWN_CODES));
}

// What the stand-ins produce: every code their translations make of an errno
// value, a getaddrinfo result and a SQLite result, and every error code the
// platform's sources declare (a code a stand-in uses must be declared by name),
// so a failure never reaches an administrator as "...: " and nothing more.
TEST(SystemErrorText, EveryCodeTheStandInsProduceHasBothLanguages) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-ins are not built on Windows";
#else
  // Collects the codes first and checks them at the end, so a code reached in thousands of ways is
  // looked up once per language. emplace keeps the first origin recorded for a code, and that is
  // the one a failure message shows.
  std::map<DWORD, std::string> produced;  // code -> where it comes from
  auto add = [&](DWORD code, const std::string& where) { produced.emplace(code, where); };
  // Runs well past the errno values a system defines, so the codes chosen for unknown values are
  // collected too.
  for (int e = 0; e < 4096; ++e) {
    add(statefiles::Win32FromErrno(e), "files, errno " + std::to_string(e));
    add(static_cast<DWORD>(WinsockErrorFromErrno(e)), "sockets, errno " + std::to_string(e));
    add(eventlog::ErrorOfStoreErrno(e), "event log, errno " + std::to_string(e));
  }
  // Both signs are tried because the EAI_ constants are negative in some C libraries and positive
  // in others. The errno value is varied as well, since EAI_SYSTEM means that the real cause is in
  // errno.
  for (int gai = -256; gai <= 256; ++gai) {
    for (int e = 0; e < 256; ++e) {
      add(static_cast<DWORD>(WinsockErrorFromAddrInfo(gai, e)),
          "name lookup, result " + std::to_string(gai) + " errno " + std::to_string(e));
    }
  }
  // Extended result codes are the primary code with more in the next byte.
  for (int rc = 0; rc < 0x10000; ++rc) add(eventlog::ErrorOfStoreResult(rc), "event log, SQLite " + std::to_string(rc));

  // Group 1 is the name and group 2 the value: "constexpr DWORD ERROR_FILE_NOT_FOUND = 2;" gives
  // ERROR_FILE_NOT_FOUND and 2. Only a plain decimal or hex literal, with an optional lower-case
  // u, is matched; a declaration whose value is a cast or an expression is not picked up.
  const std::regex declared(
      R"(constexpr\s+(?:DWORD|LSTATUS|LONG|int)\s+((?:ERROR_|NTE_|WSA|CRYPT_E_|CODE_WSA)\w*)\s*=\s*(0x[0-9A-Fa-f]+|[0-9]+)u?\s*;)");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ZOLT_SOURCE_DIR "/platform")) {
    const std::string name = entry.path().filename().string();
    // Files with _win32 in their name are passed over, so a code declared only there does not need
    // a text.
    if (!entry.is_regular_file() || name.find("_win32") != std::string::npos) continue;
    if (!name.ends_with(".h") && !name.ends_with(".cpp")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // Kept in a named variable because the regex iterator and its matches point into the string;
    // it has to outlive the loop.
    const std::string source = text.str();
    for (std::sregex_iterator m(source.begin(), source.end(), declared), end; m != end; ++m) {
      // Base 0 lets stoul go by the prefix: 0x80090005 is read as hex and 10093 as decimal.
      add(static_cast<DWORD>(std::stoul((*m)[2].str(), nullptr, 0)), entry.path().string() + ": " + (*m)[1].str());
    }
  }
  // Guards against a scan that found next to nothing, after which the loop below would pass
  // without having checked the declared codes.
  ASSERT_GT(files, 20u) << "the platform's sources were not found";
  for (const auto& [code, where] : produced) {
    // Only asks that a text exists. Its line ending, language and uniqueness are checked for
    // KNOWN_CODES alone, so a newly declared code should be added to that list too.
    EXPECT_FALSE(FormatSystemMessageW(code, LANG_ENGLISH_US).empty()) << code << " from " << where;
    EXPECT_FALSE(FormatSystemMessageW(code, LANG_JAPANESE_JAPAN).empty()) << code << " from " << where;
  }
#endif
}

// An unknown code gives an empty text and sets the last error, with no substitute wording.
// 0x80090099 lies close to the NTE_ codes, so a lookup that matched by range would be noticed.
TEST(SystemErrorText, UnknownCodeHasNoText) {
  for (DWORD code : {DWORD{7}, DWORD{99999}, DWORD{0x80090099u}, DWORD{0xFFFFFFFFu}}) {
    // Reset on each round, or the error left by the previous code would satisfy the check.
    SetLastError(ERROR_SUCCESS);
    EXPECT_TRUE(FormatSystemMessageW(code).empty()) << code;
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  }
}

// Changes LANG between two calls in one process, so the formatter has to look at the environment
// on each call; a language remembered from the first call would fail here.
TEST(SystemErrorText, UserLanguageFollowsTheInterfaceLanguage) {
#ifdef _WIN32
  GTEST_SKIP() << "the user-interface language is the system's on Windows, not chosen by LANG";
#endif
  const char* saved = std::getenv("LANG");
  // Copied at once, because the pointer from getenv may no longer hold the old value after setenv.
  std::string savedValue = saved ? saved : "";
  // LC_ALL and LC_MESSAGES take precedence over LANG, so either one would hide the values set
  // below.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "ja_JP.UTF-8", 1);
  WString japanese = FormatSystemMessageW(WSAECONNREFUSED);
  setenv("LANG", "en_US.UTF-8", 1);
  // The language is left out in the call above and given as 0 here; both forms must follow LANG.
  WString english = FormatSystemMessageW(WSAECONNREFUSED, 0);
  // LANG is put back before the checks, which name their languages and so do not depend on it. A
  // variable that was unset is unset again, not left empty.
  if (saved) {
    setenv("LANG", savedValue.c_str(), 1);
  } else {
    unsetenv("LANG");
  }
  EXPECT_EQ(japanese, FormatSystemMessageW(WSAECONNREFUSED, LANG_JAPANESE_JAPAN));
  EXPECT_EQ(english, FormatSystemMessageW(WSAECONNREFUSED, LANG_ENGLISH_US));
  EXPECT_NE(japanese, english);
}

}  // namespace
