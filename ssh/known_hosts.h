// Reading a known-hosts file: its text in the encodings an administrator's
// tools write it in, and its lines into the library's list.
#pragma once

#include <libssh2.h>

#include "platform/core/types.h"

#include <string>
#include <string_view>

namespace ssh {

// The known-hosts text as the library reads it (UTF-8 without a byte-order
// mark). A file that begins with a UTF-16 byte-order mark (what PowerShell's
// ">" writes) is decoded, one with a UTF-8 mark loses the mark; any other is
// taken as it is. False with why (naming the encoding) for UTF-16 that does
// not decode: an odd number of bytes, or a surrogate without its pair.
bool KnownHostsText(std::string_view bytes, std::string& utf8, std::string& why);

// The file at path read and decoded as KnownHostsText does; false with why
// when it cannot be read or decoded.
bool ReadKnownHostsFile(const WString& path, std::string& utf8, std::string& why);

// Adds each line of the text to the list as libssh2_knownhost_readfile
// would: the number of lines read, or the library's error (below 0) at the
// first line it cannot parse. A CR before a line's LF is no part of it.
int ReadKnownHostsLines(LIBSSH2_KNOWNHOSTS* hosts, std::string_view text);

}  // namespace ssh
