#include "ssh/kexinit.h"

#include <algorithm>
#include <cstdint>

namespace ssh {

namespace {

constexpr std::size_t kMaxVersionLine = 8192;
constexpr std::uint32_t kMinPacket = 5;
constexpr std::uint32_t kMaxPacket = 35000;
constexpr unsigned char kMsgKexInit = 20;
constexpr std::size_t kCookie = 16;
// Of the controller's lists, at most this much goes into a text.
constexpr std::size_t kShownList = 1024;

std::uint32_t ReadUint32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Where the packet after the version line starts; npos without a whole line.
std::size_t PacketStart(std::string_view stream) {
  if (!stream.starts_with("SSH-")) return std::string_view::npos;
  const std::size_t newline = stream.substr(0, kMaxVersionLine).find('\n');
  return newline == std::string_view::npos ? std::string_view::npos : newline + 1;
}

bool SplitNameList(std::string_view text, std::vector<std::string>& names) {
  names.clear();
  if (text.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view name =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    for (const char c : name) {
      if (c <= 0x20 || c >= 0x7F) return false;
    }
    // Some servers leave an empty name (a trailing comma); it names nothing.
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool Has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The first of ours that the controller also speaks; empty when none.
std::string Agreed(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  for (const auto& name : ours) {
    if (Has(theirs, name)) return name;
  }
  return {};
}

std::string Shown(const std::vector<std::string>& names) {
  std::string text = conf::JoinMethods(names);
  if (text.size() > kShownList) text = text.substr(0, kShownList) + "...";
  return text.empty() ? std::string("nothing") : text;
}

// The key exchange list without the pseudo-algorithms that announce
// extensions (ext-info-s, kex-strict-s-v00@openssh.com), which are no method.
std::vector<std::string> RealKexMethods(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!n.starts_with("ext-info-") && !n.starts_with("kex-strict-")) out.push_back(n);
  }
  return out;
}

bool Aead(const std::string& cipher) { return cipher.ends_with("-gcm@openssh.com"); }

}  // namespace

std::size_t FirstPacketEnd(std::string_view stream) {
  const std::size_t start = PacketStart(stream);
  if (start == std::string_view::npos || stream.size() - start < 4) return 0;
  const std::uint32_t length = ReadUint32(stream, start);
  if (length < kMinPacket || length > kMaxPacket) return 0;
  const std::size_t end = start + 4 + length;
  return stream.size() >= end ? end : 0;
}

bool ParseKexInit(std::string_view stream, CKexInit& out) {
  const std::size_t end = FirstPacketEnd(stream);
  if (end == 0) return false;
  const std::size_t start = PacketStart(stream);
  const std::uint32_t length = ReadUint32(stream, start);
  const auto padding = static_cast<unsigned char>(stream[start + 4]);
  // padding_length counts within the packet, after its own byte.
  if (padding < 4 || static_cast<std::uint32_t>(padding) + 1 >= length) return false;
  const std::string_view payload = stream.substr(start + 5, length - 1 - padding);
  if (payload.size() < 1 + kCookie || static_cast<unsigned char>(payload[0]) != kMsgKexInit) return false;
  std::size_t at = 1 + kCookie;
  CKexInit parsed;
  for (auto& list : parsed.lists) {
    if (payload.size() - at < 4) return false;
    const std::uint32_t n = ReadUint32(payload, at);
    at += 4;
    if (n > payload.size() - at) return false;
    if (!SplitNameList(payload.substr(at, n), list)) return false;
    at += n;
  }
  // first_kex_packet_follows and the reserved word.
  if (payload.size() - at < 5) return false;
  out = std::move(parsed);
  return true;
}

std::string NoCommonMethodReason(const CKexInit& controller, const conf::SshMethodLists& ours) {
  using conf::SshMethodKind;
  auto none = [](SshMethodKind kind, const std::string& theirs, const std::vector<std::string>& mine) {
    return "no " + std::string(conf::KindInfo(kind).what) + " in common: the controller offers " + theirs +
           "; this program speaks " + conf::JoinMethods(mine);
  };
  const auto& lists = controller.lists;
  const std::vector<std::string> kex = RealKexMethods(lists[CKexInit::KEX]);
  if (Agreed(ours.Of(SshMethodKind::Kex), kex).empty())
    return none(SshMethodKind::Kex, Shown(kex), ours.Of(SshMethodKind::Kex));
  if (Agreed(ours.Of(SshMethodKind::HostKey), lists[CKexInit::HOST_KEY]).empty()) {
    return none(SshMethodKind::HostKey, Shown(lists[CKexInit::HOST_KEY]), ours.Of(SshMethodKind::HostKey));
  }
  // A direction's list is named only when the two differ.
  auto both = [](const std::vector<std::string>& out, const std::vector<std::string>& in) {
    if (out == in) return Shown(out);
    return Shown(out) + " (to it), " + Shown(in) + " (from it)";
  };
  const std::string cipherOut = Agreed(ours.Of(SshMethodKind::Cipher), lists[CKexInit::CIPHER_OUT]);
  const std::string cipherIn = Agreed(ours.Of(SshMethodKind::Cipher), lists[CKexInit::CIPHER_IN]);
  if (cipherOut.empty() || cipherIn.empty()) {
    return none(SshMethodKind::Cipher, both(lists[CKexInit::CIPHER_OUT], lists[CKexInit::CIPHER_IN]),
                ours.Of(SshMethodKind::Cipher));
  }
  // AES-GCM carries its own integrity check: no MAC is agreed for it.
  const bool macOut = !Aead(cipherOut) && Agreed(ours.Of(SshMethodKind::Mac), lists[CKexInit::MAC_OUT]).empty();
  const bool macIn = !Aead(cipherIn) && Agreed(ours.Of(SshMethodKind::Mac), lists[CKexInit::MAC_IN]).empty();
  if (macOut || macIn) {
    return none(SshMethodKind::Mac, both(lists[CKexInit::MAC_OUT], lists[CKexInit::MAC_IN]),
                ours.Of(SshMethodKind::Mac));
  }
  if (!Has(lists[CKexInit::COMPRESSION_OUT], "none") || !Has(lists[CKexInit::COMPRESSION_IN], "none")) {
    return "no compression in common: the controller offers " +
           both(lists[CKexInit::COMPRESSION_OUT], lists[CKexInit::COMPRESSION_IN]) + "; this program speaks none";
  }
  return {};
}

}  // namespace ssh
