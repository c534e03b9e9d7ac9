#include "varlo/base64.h"

#include <array>
#include <cstdint>

namespace varlo::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;
constexpr char pad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}
constexpr auto table = make_table();

auto invalid_symbol(std::size_t offset, unsigned char byte) {
  return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += rest == 2 ? alphabet[n >> 6 & 63] : pad;
    out += pad;
  }
  return out;
}

Result<std::string> decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return std::string();

  // Every group of four but the last must be four alphabet symbols. The last group is the
  // remainder, or the final four when the length is a multiple of four: only it may hold padding.
  const std::size_t rem = n % 4;
  const std::size_t body = rem != 0 ? n - rem : n - 4;

  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      const std::uint8_t v = table[byte];
      if (v == invalid) return invalid_symbol(i + k, byte);
      acc = acc << 6 | v;
    }
    out += static_cast<char>(acc >> 16);
    out += static_cast<char>(acc >> 8 & 0xFF);
    out += static_cast<char>(acc & 0xFF);
  }

  std::array<std::uint8_t, 4> symbols{};
  std::size_t count = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == pad) {
      // Padding can only follow two or three symbols of a group.
      if (i - body < 2) return invalid_symbol(i, byte);
      if (padding++ == 0) first_pad = i;
      continue;
    }
    // A symbol after padding: the padding was in the wrong place.
    if (padding > 0) return invalid_symbol(first_pad, pad);
    const std::uint8_t v = table[byte];
    if (v == invalid) return invalid_symbol(i, byte);
    symbols[count++] = v;
    last_symbol = byte;
  }
  if (count < 2) return fail("Invalid input length: " + std::to_string(body + count));
  if ((count + padding) % 4 != 0) return fail("Invalid padding");

  const std::uint32_t acc = static_cast<std::uint32_t>(symbols[0]) << 18 |
                            static_cast<std::uint32_t>(symbols[1]) << 12 | static_cast<std::uint32_t>(symbols[2]) << 6 |
                            symbols[3];
  const std::size_t bytes = count * 6 / 8;
  // Bits below the decoded bytes must be zero, or two texts would decode to the same bytes.
  const std::uint32_t stray = acc & (0xFFFFFFu >> (bytes * 8));
  if (stray != 0)
    return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " + std::to_string(body + count - 1) +
                ".");
  for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>(acc >> (16 - 8 * k) & 0xFF);
  return out;
}

}  // namespace varlo::base64
