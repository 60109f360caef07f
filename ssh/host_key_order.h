// The order of the host key algorithms offered: those that verify a key type
// the known-hosts file lists for the controller come first, so that a
// controller which offers another type first is not refused for a key that
// was never recorded (as OpenSSH orders them).
#pragma once

#include <string>
#include <vector>

namespace ssh {

// offered, with the algorithms that verify the listed key types ("ssh-rsa":
// rsa-sha2-512, rsa-sha2-256 and ssh-rsa; any other type: itself) moved to
// the front, by the order of the types and then their order in offered. The
// rest keep their order.
std::vector<std::string> PreferListedKeyTypes(const std::vector<std::string>& offered,
                                              const std::vector<std::string>& listedTypes);

}  // namespace ssh
