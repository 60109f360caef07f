// The controller's KEXINIT: the first packet after its version line, sent in
// the clear before any key exchange, which lists the algorithms it speaks.
// The client keeps the bytes of it that arrive during the handshake, so that
// a handshake that fails for want of a common algorithm can say which list
// had none, with both sides' lists. The bytes are outside input: every
// length is checked against what is there.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "conf/ssh_methods.h"

namespace ssh {

// The ten name-lists of a KEXINIT, in the protocol's order.
struct CKexInit {
  enum List : std::size_t {
    KEX = 0,
    HOST_KEY,
    CIPHER_OUT,  // client to server
    CIPHER_IN,
    MAC_OUT,
    MAC_IN,
    COMPRESSION_OUT,
    COMPRESSION_IN,
    LANGUAGE_OUT,
    LANGUAGE_IN,
    LISTS
  };
  std::array<std::vector<std::string>, LISTS> lists;
};

// The most of the stream the client keeps: a version line and one packet.
inline constexpr std::size_t KEXINIT_CAPTURE_LIMIT = 8192 + 4 + 35000;

// The stream as received from its version line ("SSH-...") on: the length of
// the version line and the first packet together once all of it is there,
// 0 while it is not (or cannot be: a line or packet over the bounds).
std::size_t FirstPacketEnd(std::string_view stream);

// Reads the first packet after the version line as a KEXINIT; false when the
// stream holds none (cut short, another message, a length that does not fit,
// a name that is not printable ASCII). Empty names (as in "a,,b" or a
// trailing comma, which some servers send) are left out.
bool ParseKexInit(std::string_view stream, CKexInit& out);

// Which list had nothing in common, with both sides' lists: "no host key
// algorithm in common: the controller offers A,B; this program speaks C,D".
// Empty when every list has a method in common. ours: what the client offered.
std::string NoCommonMethodReason(const CKexInit& controller, const conf::SshMethodLists& ours);

}  // namespace ssh
