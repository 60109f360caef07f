// The controller's KEXINIT as the client keeps it (the stream from the version
// line on): the end of the first packet, the packet read as a KEXINIT, and the
// text that names a list with nothing in common, against the built-in lists
// and against lists held to one method each.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/kexinit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const std::size_t end = ssh::FirstPacketEnd(stream);
  if (end > size) __builtin_trap();
  ssh::CKexInit parsed;
  if (!ssh::ParseKexInit(stream, parsed)) return 0;
  // A KEXINIT is read only from a whole first packet.
  if (end == 0) __builtin_trap();
  static const conf::SshMethodLists builtIn;
  static const conf::SshMethodLists held = [] {
    conf::SshMethodLists lists;
    for (std::size_t i = 0; i < conf::SSH_METHOD_KINDS; ++i) {
      lists.lists[i] = {conf::SupportedMethods(static_cast<conf::SshMethodKind>(i)).back()};
    }
    return lists;
  }();
  for (const auto* ours : {&builtIn, &held}) {
    const std::string reason = ssh::NoCommonMethodReason(parsed, *ours);
    // The controller's part of the text is bounded, whatever it sent.
    if (reason.size() > 3 * 1100 + 2000) __builtin_trap();
  }
  return 0;
}
