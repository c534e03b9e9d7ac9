#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varlo/minisign.h"

namespace varlo::minisign::detail {

inline constexpr std::string_view untrusted_prefix = "untrusted comment: ";
inline constexpr std::string_view trusted_prefix = "trusted comment: ";

tl::unexpected<Error> error(Errc code);
tl::unexpected<Error> error(Errc code, std::string message);

// libsodium must be initialised once before its random generator and Ed25519 are used.
[[nodiscard]] Result<void> ensure_sodium();

// The lines of a text file: split at LF, one CR before it removed. A final line break does not
// start another line.
std::vector<std::string_view> split_lines(std::string_view text);

// Strict standard base64 of a minisign binary field; any fault is InvalidEncoding.
[[nodiscard]] Result<std::string> decode_field(std::string_view line);
std::string encode_field(std::span<const std::uint8_t> bytes);

// Comments become one line of a file: no line break, and short enough for minisign's buffers.
[[nodiscard]] Result<void> check_comment(std::string_view comment, std::size_t max_bytes);

std::string_view strip_prefix(std::string_view line, std::string_view prefix);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace varlo::minisign::detail
