/*
 * Turns a raw name from an archive into text fit for a message. Printable ASCII and well-formed
 * UTF-8 pass through, while control characters, backslashes and bytes that are not UTF-8 become
 * escapes. A shared walker yields each shown piece with its width, and display_name runs it twice:
 * once to measure and once to build the text within the limit.
 */
#include "display_name.h"

#include <cstdint>

namespace varlo::updater::detail {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // Leads 0xc0 and 0xc1 would always be overlong two-byte forms and leads above 0xf4 would exceed
  // U+10FFFF, so none of them is accepted.
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2, cp = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3, cp = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4, cp = lead & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i) & 0x3fu);
  }
  // Two-byte overlongs are already excluded by the lead range; for example E0 80 80 decodes to 0,
  // which is below 0x800, and is refused.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (cp >= 0x80 && cp <= 0x9f) return 0;  // C1 controls are shown as bytes
  return n;
}

std::string hex_escape(std::uint8_t byte) {
  static constexpr char digits[] = "0123456789abcdef";
  return {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
}

// Calls emit(piece, width) for each shown piece of raw, in order, until it answers false.
template <typename Emit>
void for_each_piece(std::string_view raw, Emit emit) {
  std::size_t i = 0;
  while (i < raw.size()) {
    std::string piece;
    std::size_t width = 1;
    // Width counts shown columns (one per code point, four for a \xNN escape); used counts raw
    // bytes consumed, which differ only for multi-byte UTF-8.
    std::size_t used = 1;
    const auto c = static_cast<std::uint8_t>(raw[i]);
    if (c == '\n') {
      piece = "\\n", width = 2;
    } else if (c == '\t') {
      piece = "\\t", width = 2;
    } else if (c == '\r') {
      piece = "\\r", width = 2;
    } else if (c == '\\') {
      piece = "\\\\", width = 2;
    } else if (c < 0x20 || c == 0x7f) {
      piece = hex_escape(c), width = 4;
    } else if (c < 0x80) {
      piece = std::string(1, static_cast<char>(c));
    } else if (std::size_t n = utf8_length(raw.substr(i)); n > 0) {
      piece = std::string(raw.substr(i, n)), used = n;
    } else {
      piece = hex_escape(c), width = 4;
    }
    if (!emit(piece, width)) return;
    i += used;
  }
}

}  // namespace

std::string display_name(std::string_view raw, std::size_t limit) {
  std::size_t total = 0;
  // The measuring pass stops as soon as the total exceeds the limit, so a very long name is not
  // walked to its end.
  for_each_piece(raw, [&](const std::string&, std::size_t width) {
    total += width;
    return total <= limit;
  });
  // Cut names keep room for the ellipsis within the limit.
  const bool cut = total > limit;
  // Example: limit 5 and "abcdefg" give a total of 6, so the name is cut with a budget of 4 and
  // shows "abcd…". A 4-wide escape that does not fit ends the text early, below the budget.
  const std::size_t budget = cut ? (limit > 0 ? limit - 1 : 0) : limit;
  std::string out;
  std::size_t shown = 0;
  for_each_piece(raw, [&](const std::string& piece, std::size_t width) {
    if (shown + width > budget) return false;
    out += piece;
    shown += width;
    return true;
  });
  if (cut) out += "\u2026";
  return out;
}

}  // namespace varlo::updater::detail
