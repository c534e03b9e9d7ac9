// Properties: parsing never crashes; a parsed version prints back to exactly its input (parsing is
// strict, so there is one spelling per version); the total order is antisymmetric, agrees with
// precedence and with ==.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varlo/semver.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto whole = varlo::SemVer::parse(input)) {
    check(whole->to_string() == input);
    const auto again = varlo::SemVer::parse(whole->to_string());
    check(again.has_value() && *again == *whole && (*again <=> *whole) == 0);
  }

  // Two versions from one input, split at the first newline.
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto a = varlo::SemVer::parse(input.substr(0, newline));
  const auto b = varlo::SemVer::parse(input.substr(newline + 1));
  if (!a || !b) return 0;
  const auto ab = *a <=> *b;
  check(ab == reversed(*b <=> *a));
  check((ab == 0) == (*a == *b));
  check((ab == 0) == (a->to_string() == b->to_string()));
  const auto precedence = varlo::compare_precedence(*a, *b);
  check(precedence == reversed(varlo::compare_precedence(*b, *a)));
  if (precedence != 0) check(ab == precedence);
  return 0;
}
