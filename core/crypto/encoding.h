// The program's only hex, Base64 and UUID text helpers.
//
// Hex: written as lowercase digits, two per byte, high digit first; read in
// either case, strictly (even length, nothing but hex digits).
// Base64: the standard alphabet of RFC 4648 with "=" padding, read strictly:
// padding required, no white space or other characters, and the unused bits of
// the last group must be zero, so every byte string has exactly one accepted
// text.
// Thread safety: pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/result.h"

namespace qf::crypto {

std::string hex_encode(ByteView data);

// The bytes of a hex text, or none when the text is not strict hex.
std::optional<Bytes> hex_decode(std::string_view text);

// Decodes into exactly out.size() bytes; false (out unspecified) when the
// text is not strict hex of exactly that many bytes.
bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

// A 32-byte key or digest from 64 hex digits, or none.
std::optional<Key32> hex_decode_key(std::string_view text);

std::string base64_encode(ByteView data);

// The bytes of a canonical, padded standard Base64 text, or none.
std::optional<Bytes> base64_decode(std::string_view text);

// The same decoding, failing with a description of the first fault the
// decoder meets, in the words users of the page's uploads are shown:
//   "Invalid symbol {byte}, offset {i}."       a byte outside the alphabet, or
//                                              "=" where no padding may stand
//   "Invalid input length: {n}"                a last group of one character
//   "Invalid padding"                          padding missing or too long
//   "Invalid last symbol {byte}, offset {i}."  the last character carries
//                                              bits that decode to nothing
// Bytes are written as decimal numbers, offsets count bytes from 0. When the
// text's length leaves one character over and that last one is no Base64
// character at all (a trailing newline, say), it is reported first.
Result<Bytes, std::string> base64_decode_explained(std::string_view text);

// A fresh random UUID version 4: 36 lowercase characters, 8-4-4-4-12.
std::string new_uuid_v4();

}  // namespace qf::crypto
