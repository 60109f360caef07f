// printf-style formatting of the SSH layer's log lines into a buffer of 4096
// bytes, cut to fit; and the form in which text from the peer goes into them.
#pragma once

#include <string>
#include <string_view>

namespace ssh {

std::string FormatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text the peer sent (a signal name, standard error, the output), made safe
// for a log line or an event's text: every C0 control and DEL as "\xHH", line
// feeds and carriage returns included, so that it can never start a line of
// its own; tab kept. Other bytes stay for the log's escaper, which knows the
// code page.
std::string PeerText(std::string_view text);

}  // namespace ssh
