#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "varlo/result.h"

namespace varlo {

// A SemVer 2.0.0 version. Numeric parts are kept as decimal text so that numbers of any length
// parse and compare by value.
class SemVer {
 public:
  // Strict SemVer 2.0.0; the error names what is wrong.
  [[nodiscard]] static Result<SemVer> parse(std::string_view text);

  // Decimal text without leading zeros (any length).
  [[nodiscard]] std::string_view major() const { return major_; }
  [[nodiscard]] std::string_view minor() const { return minor_; }
  [[nodiscard]] std::string_view patch() const { return patch_; }
  [[nodiscard]] const std::vector<std::string>& pre_release() const { return pre_release_; }
  [[nodiscard]] const std::vector<std::string>& build() const { return build_; }

  // major.minor.patch[-pre][+build]
  [[nodiscard]] std::string to_string() const;

  // The total order: SemVer precedence, then the build-metadata rule; == only for identical versions.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b);

 private:
  SemVer() = default;

  std::string major_;
  std::string minor_;
  std::string patch_;
  std::vector<std::string> pre_release_;
  std::vector<std::string> build_;
};

// SemVer 2.0.0 precedence alone (build metadata ignored).
[[nodiscard]] std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace varlo
