// printf-style formatting of the SSH layer's log lines into a buffer of 4096
// bytes, cut to fit.
#pragma once

#include <string>

namespace ssh {

std::string FormatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ssh
