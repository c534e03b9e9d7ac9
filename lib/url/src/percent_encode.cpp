/*
 * Byte-level helpers for URL parsing. They test whether a byte belongs to a percent-encode set,
 * percent-encode or decode text, and check or repair UTF-8. utf8_sequence classifies one sequence
 * at a time. to_valid_utf8 and is_valid_utf8 both walk the text by the length it returns, copying,
 * replacing or rejecting as they go.
 */
#include "percent_encode.h"

namespace varlo::url_detail {
namespace {

// Precondition: c is an ASCII hex digit, which percent_decode checks before calling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Looks at the UTF-8 sequence starting at s[i] (RFC 3629 table). Returns its length when it is
// well-formed; otherwise the negated length of its maximal subpart, which decodes to one U+FFFD.
long utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply only to the second byte; later continuation bytes use the full 0x80–0xBF
  // range. Lead bytes 0xE0 and 0xF0 raise lo to reject overlong forms, and 0xF4 lowers hi to stay
  // at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 0x80–0xC1 and 0xF5–0xFF never start a sequence, so each is one bad byte on its own.
    return -1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // The k bytes read so far form the maximal subpart. For example, E2 82 at the very end gives
    // -2.
    if (i + k >= s.size()) return -static_cast<long>(k);
    const auto b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -static_cast<long>(k);
  }
  return static_cast<long>(len);
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and every byte of 0x80 and above belong to all sets, so the switch only adds
  // printable ASCII.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void percent_encode_append(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out += '%';
      // The high nibble is written first, then the low one, so byte 0xE9 becomes %E9 in uppercase
      // hex.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The test i + 2 < size keeps both digit reads in range, so a "%4" at the very end is copied
    // as it is.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
        is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto len = utf8_sequence(text, i);
    if (len < 0) {
      // These are the UTF-8 bytes of U+FFFD, written once per maximal subpart. F0 9F followed by
      // 'A' gives one replacement and then 'A'.
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-len);
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto len = utf8_sequence(text, i);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

}  // namespace varlo::url_detail
