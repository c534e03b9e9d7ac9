#pragma once

#include <string>
#include <string_view>

namespace varlo::url_detail {

// The percent-encode sets of the URL Standard; each includes the ones before it as the Standard
// defines them (C0 control < fragment, C0 control < query < special-query, query < path < userinfo).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

[[nodiscard]] bool in_encode_set(unsigned char c, EncodeSet set);

// Appends the UTF-8 bytes of `text`, percent-encoding every byte in `set`. Bytes of 0x80 and above are
// always encoded, which equals encoding each code point's UTF-8 form.
void percent_encode_append(std::string& out, std::string_view text, EncodeSet set);

// Percent-decodes bytes; a '%' not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, as decoding input text into code points does.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

[[nodiscard]] inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] inline bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
[[nodiscard]] inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace varlo::url_detail
