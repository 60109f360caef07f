// The common base of the SSH client and of every SSH command: no data, one
// virtual operation (its destructor), so that all of them are released alike;
// and the results of this system's own that a step can end with, beside the
// library's codes (all far below the library's range).
#pragma once

#include <cstdint>

namespace ssh {

// A wait ended because the service is stopping.
inline constexpr std::int32_t ERROR_STOPPED = -1000;
// A command's output grew past the limit.
inline constexpr std::int32_t ERROR_OUTPUT_TOO_LARGE = -1001;
// A command's output did not end before the command's deadline.
inline constexpr std::int32_t ERROR_OUTPUT_INCOMPLETE = -1002;

class CSSHBase {
 public:
  CSSHBase() = default;
  virtual ~CSSHBase() = default;

  CSSHBase(const CSSHBase&) = delete;
  CSSHBase& operator=(const CSSHBase&) = delete;
};

}  // namespace ssh
