// Revoked host keys in an OpenSSH known-hosts file: the lines marked
// "@revoked", which the SSH library does not understand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ssh {

// Whether the host-name patterns of a known-hosts line (comma-separated, with
// "*" and "?" wildcards and "!" negations, or one hashed "|1|salt|hash"
// entry) cover the name, which is "host" or "[host]:port".
bool HostPatternsMatch(std::string_view patterns, const std::string& name);

// The number (from 1) of the first "@revoked" line of the known-hosts text
// that lists this key (its raw wire form) for the name; 0 when none does.
std::size_t FindRevokedLine(std::string_view knownHosts, const std::string& name, const char* key,
                            std::size_t keyLength);

}  // namespace ssh
