// The SSH algorithms this program speaks, in its order of preference (modern
// first, the legacy ones that old controllers need last), and the server.yml
// settings that change a list in the form OpenSSH users know. Names only:
// the transport (ssh/) hands the lists to the SSH library.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace conf {

enum class SshMethodKind : std::size_t { Kex = 0, HostKey = 1, Cipher = 2, Mac = 3 };
inline constexpr std::size_t SSH_METHOD_KINDS = 4;

struct SshMethodKindInfo {
  const char* key;   // its server.yml key
  const char* what;  // in texts: "key exchange algorithm", "host key algorithm", "cipher", "MAC"
};
const SshMethodKindInfo& KindInfo(SshMethodKind kind);

// Every algorithm of the kind, in the built-in order.
const std::vector<std::string>& SupportedMethods(SshMethodKind kind);
// "a,b,c", and back (empty names kept: "a,,b" is three names).
std::string JoinMethods(const std::vector<std::string>& names);
std::vector<std::string> SplitMethods(std::string_view text);

// One list as a setting gave it: its entries as written (empty: the setting is
// absent), and whether it fixes the order (plain names) rather than changing
// the built-in list (entries with "+", "-" or "^").
struct SshMethodSetting {
  std::vector<std::string> entries;
  bool Given() const { return !entries.empty(); }
};

// Why a setting cannot be used; empty name and problem when it can.
struct SshMethodProblem {
  enum class What { None, Unknown, Empty, Mixed, NoneLeft };
  What what = What::None;
  std::string name;  // Unknown: the name; Empty: the entry
};

// The list a setting makes, OpenSSH's way: each entry is a comma-separated
// list of names; plain entries name the whole list in its order; entries that
// start with "+" append their names (those not there yet), "-" remove them,
// "^" put them first; those apply in turn to the built-in list. Plain and
// changing entries do not mix. Every name must be one this program speaks.
// fixedOrder: whether the list is plain (the known-hosts file then does not
// reorder the host key algorithms).
bool ResolveMethods(SshMethodKind kind, const SshMethodSetting& setting, std::vector<std::string>& out,
                    bool& fixedOrder, SshMethodProblem& problem);

// The four lists a client offers; each empty list means the built-in one.
struct SshMethodLists {
  std::array<std::vector<std::string>, SSH_METHOD_KINDS> lists;
  // Whether the host key list is in an order the settings fixed.
  bool hostKeyOrderFixed = false;
  const std::vector<std::string>& Of(SshMethodKind kind) const {
    const auto& list = lists[static_cast<std::size_t>(kind)];
    return list.empty() ? SupportedMethods(kind) : list;
  }
};

}  // namespace conf
