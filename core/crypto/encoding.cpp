/*
 * Converts between bytes and hex or Base64 text, and formats random bytes as UUIDs. The hex
 * decoders all rely on hex_decode_into for the strict checks, and base64_decode is
 * base64_decode_explained with the reason dropped. That decoder handles the full leading groups in
 * a fast loop, then reads the last group separately, since padding and leftover bits can occur
 * only there.
 */
#include "core/crypto/encoding.h"

#include <sodium.h>

#include "core/crypto/random.h"

namespace qf::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Base64 character -> its 6-bit value; kNotBase64 for every other byte,
// "=" included (padding is handled where it may stand).
constexpr std::uint8_t kNotBase64 = 0xff;
// Filled at compile time. The marker 0xff cannot clash with a real entry, as those run from 0 to
// 63.
constexpr std::array<std::uint8_t, 256> make_base64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNotBase64;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kBase64Values = make_base64_table();

std::string invalid_symbol(std::size_t offset, std::uint8_t byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return out;
}

bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // This check keeps the indexing below in bounds. Digits are checked while bytes are written, so
  // a bad digit late in the text leaves the earlier bytes already in out.
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  if (!hex_decode_into(text, out)) return std::nullopt;
  return out;
}

std::optional<Key32> hex_decode_key(std::string_view text) {
  Key32 key;
  if (!hex_decode_into(text, key)) return std::nullopt;
  return key;
}

std::string base64_encode(ByteView data) {
  detail::ensure_sodium();
  const std::size_t len = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');  // len counts the terminating NUL
  sodium_bin2base64(out.data(), len, data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops the terminating NUL, which std::string keeps outside its size.
  out.resize(len - 1);
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  auto decoded = base64_decode_explained(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Result<Bytes, std::string> base64_decode_explained(std::string_view text) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  // This runs before the groups are read, so it wins over earlier faults: "QUJD" plus a line feed
  // gives symbol 10 at offset 4. A lone "=" passes here and is refused in the last-group loop,
  // where j is 0.
  if (rem == 1) {
    const std::uint8_t last = in[n - 1];
    if (last != '=' && kBase64Values[last] == kNotBase64) return Unexpected{invalid_symbol(n - 1, last)};
  }
  // Every group but the last is plain: padding may only end the text. The
  // last group, complete or not, is read below.
  const std::size_t body = n == 0 ? 0 : n - (rem == 0 ? 4 : rem);
  Bytes out;
  // Room for every full group plus a tail of at most three bytes, so the push_backs never
  // reallocate.
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = kBase64Values[in[i + k]];
      if (v == kNotBase64) return Unexpected{invalid_symbol(i + k, in[i + k])};
      acc = acc << 6 | v;
    }
    // acc holds 24 bits and each cast keeps the low eight. "QUJD" has the values 16, 20, 9 and 3,
    // which join to 0x414243, the bytes of "ABC".
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    out.push_back(static_cast<std::uint8_t>(acc >> 8));
    out.push_back(static_cast<std::uint8_t>(acc));
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t count = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t j = 0; body + j < n; ++j) {
    const std::uint8_t b = in[body + j];
    if (b == '=') {
      // Padding after fewer than two characters of the group can never be
      // right.
      if (j < 2) return Unexpected{invalid_symbol(body + j, b)};
      if (pads == 0) first_pad = j;
      ++pads;
      continue;
    }
    // A character after padding: the padding is what is out of place.
    if (pads > 0) return Unexpected{invalid_symbol(body + first_pad, '=')};
    const std::uint8_t v = kBase64Values[b];
    if (v == kNotBase64) return Unexpected{invalid_symbol(body + j, b)};
    last_symbol = b;
    morsels[count++] = v;
  }
  // Only a single leftover character gets here, because "=" in the first two places has already
  // returned. "QUJDQ" has body 4 and count 1, so the message names length 5.
  if (n > 0 && count < 2) return Unexpected{"Invalid input length: " + std::to_string(body + count)};
  // Characters and padding must fill the group: "QQ" and "QQ=" fail, "QQ==" passes. Empty text
  // passes too, with both counts zero, and decodes to no bytes.
  if ((pads + count) % 4 != 0) return Unexpected{std::string("Invalid padding")};

  // Two, three or four characters carry one, two or three whole bytes. The values are packed from
  // the top bit of a 32-bit word down, so the output bytes can be taken from the high end.
  const std::size_t tail_bytes = count * 6 / 8;
  const std::uint32_t bits = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                             std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
  // Bits below the last whole byte must be zero, so each byte string has one
  // text only.
  if (count > 0 && (bits & (~std::uint32_t{0} >> (tail_bytes * 8))) != 0) {
    // For example, "QR==" has the values 16 and 17: the first byte is 0x41, but the four bits left
    // over are 0001, so symbol 82 at offset 1 is reported. "QQ==" leaves 0000 and is accepted. A
    // full group of four has no leftover bits and cannot fail here.
    return Unexpected{"Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                      std::to_string(body + count - 1) + "."};
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * k)));
  return out;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // The 32 digits are cut 8-4-4-4-12. Byte 6 supplies digits 12 and 13, so the third group starts
  // with "4"; byte 8 starts the fourth group, which therefore begins with 8, 9, a or b.
  const std::string hex = hex_encode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

}  // namespace qf::crypto
