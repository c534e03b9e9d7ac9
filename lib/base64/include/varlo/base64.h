#pragma once

#include <string>
#include <string_view>

#include "varlo/result.h"

namespace varlo::base64 {

// Strict standard base64 (RFC 4648 alphabet, padding required and canonical, no stray bits). Messages:
// "Invalid symbol {}, offset {}." (byte value in decimal, offset), "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding".
//
// Which message a malformed text gets:
// - Every byte is checked in order; the first byte outside the alphabet (including "=" anywhere
//   but the tail of the last group of four, and "=" as the first or second symbol of that group)
//   is reported as "Invalid symbol".
// - A text whose length leaves one symbol over a multiple of four, and that has no bad symbol,
//   is "Invalid input length: <length>".
// - A last group that is not padded to four symbols ("QQ", "QQ=") is "Invalid padding".
// - A last symbol carrying bits that are not part of the decoded bytes ("QR==") is
//   "Invalid last symbol".
[[nodiscard]] Result<std::string> decode(std::string_view text);
[[nodiscard]] std::string encode(std::string_view bytes);

}  // namespace varlo::base64
