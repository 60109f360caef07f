// What the client reads of an OpenSSH known-hosts file itself: the lines
// marked "@revoked", which the SSH library does not understand, and the key
// types listed for a host, in the file's order, which decide the order of
// the host key algorithms offered.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

// Whether the host-name patterns of a known-hosts line (comma-separated, with
// "*" and "?" wildcards and "!" negations, or one hashed "|1|salt|hash"
// entry) cover the name, which is "host" or "[host]:port".
bool HostPatternsMatch(std::string_view patterns, const std::string& name);

// The number (from 1) of the first "@revoked" line of the known-hosts text
// that lists this key (its raw wire form) for the name; 0 when none does.
std::size_t FindRevokedLine(std::string_view knownHosts, const std::string& name, const char* key,
                            std::size_t keyLength);

// The key types ("ssh-ed25519", "ssh-rsa", ...) of the plain lines that
// list the name, "host" or "[host]:port", in the file's order, each once. The
// host names of a line are matched as the SSH library matches them when it
// checks the key: each name of the comma-separated list exactly, or the one
// hashed "|1|salt|hash" entry; marker lines ("@revoked", "@cert-authority")
// and comments list nothing.
std::vector<std::string> ListedKeyTypesInOrder(std::string_view knownHosts, const std::string& name);

}  // namespace ssh
