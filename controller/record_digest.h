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

// How much of a long record is kept with its digest: what an event keeps of
// it (RecordMark::MAX_PREFIX).
inline constexpr std::size_t RECORD_PREFIX_BYTES = 16384;

// A record longer than RECORD_PREFIX_BYTES as the state file keeps it, the
// way its event keeps its mark: "ZOLT-RECORD LENGTH sha256=HEX " and its
// first RECORD_PREFIX_BYTES bytes. No shorter record has this form, and a
// longer one is always kept so, so a stored text of this form is one.
std::string LongRecordForm(std::size_t length, const RecordDigest& digest, std::string_view prefix);
// Its parts back; false for any other text (a record kept whole, as state
// files of earlier versions keep long ones too).
bool ParseLongRecordForm(std::string_view stored, std::size_t& length, RecordDigest& digest, std::string_view& prefix);

}  // namespace zolt2
