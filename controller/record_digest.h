// The SHA-256 digest of a record, so that a record longer than what an event
// keeps of it (RecordMark::MAX_PREFIX) is still told apart from another with
// the same first bytes and length.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolt2 {

using RecordDigest = std::array<std::uint8_t, 32>;

RecordDigest DigestOf(std::string_view bytes);
// 64 lower-case hexadecimal digits, and back (false for anything else).
std::string DigestHex(const RecordDigest& digest);
bool DigestFromHex(std::string_view hex, RecordDigest& digest);

}  // namespace zolt2
