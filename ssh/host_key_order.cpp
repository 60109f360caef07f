#include "ssh/host_key_order.h"

#include <algorithm>

namespace ssh {

namespace {

// The key type an algorithm's signature is made with.
std::string KeyTypeOf(const std::string& algorithm) {
  if (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256") return "ssh-rsa";
  return algorithm;
}

}  // namespace

std::vector<std::string> PreferListedKeyTypes(const std::vector<std::string>& offered,
                                              const std::vector<std::string>& listedTypes) {
  std::vector<std::string> out;
  out.reserve(offered.size());
  for (const auto& type : listedTypes) {
    for (const auto& algorithm : offered) {
      if (KeyTypeOf(algorithm) == type && std::find(out.begin(), out.end(), algorithm) == out.end()) {
        out.push_back(algorithm);
      }
    }
  }
  for (const auto& algorithm : offered) {
    if (std::find(out.begin(), out.end(), algorithm) == out.end()) out.push_back(algorithm);
  }
  return out;
}

}  // namespace ssh
