#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varlo/result.h"

namespace varlo {

// An absolute URL parsed and serialised by the WHATWG URL Standard's rules.
class Url {
 public:
  // Absolute URLs only; the error says what is wrong.
  [[nodiscard]] static Result<Url> parse(std::string_view input);

  // The WHATWG serialisation.
  [[nodiscard]] const std::string& href() const { return href_; }
  // Without ':'.
  [[nodiscard]] std::string_view scheme() const { return scheme_; }
  [[nodiscard]] std::string_view username() const { return username_; }
  [[nodiscard]] std::string_view password() const { return password_; }
  // The serialised host ("[::1]" for IPv6), empty when there is none.
  [[nodiscard]] std::string_view host() const {
    return host_ ? std::string_view(*host_) : std::string_view();
  }
  // None when absent or equal to the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  [[nodiscard]] std::string_view pathname() const { return path_; }
  // Without '?'.
  [[nodiscard]] std::optional<std::string_view> query() const {
    return query_ ? std::optional<std::string_view>(*query_) : std::nullopt;
  }
  // Without '#'.
  [[nodiscard]] std::optional<std::string_view> fragment() const {
    return fragment_ ? std::optional<std::string_view>(*fragment_) : std::nullopt;
  }
  [[nodiscard]] bool is_special() const { return special_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised; absent differs from empty in the Standard
  std::optional<std::uint16_t> port_;
  std::string path_;                 // serialised path (or the opaque path)
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool special_ = false;
  std::string href_;
};

}  // namespace varlo
