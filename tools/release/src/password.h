#pragma once

#include <string>
#include <string_view>

#include "varlo/result.h"

namespace varlo::release {

// Text that is wiped from memory when it goes away (passwords).
class Secret {
 public:
  Secret();
  explicit Secret(std::string_view text);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  [[nodiscard]] std::string_view view() const { return text_; }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  void push_back(char c) { text_.push_back(c); }

 private:
  void wipe();
  std::string text_;
};

// Reads a password: from the terminal without echo (asked twice when `confirm`), or, when
// standard input is not a terminal, as its first line (for scripts).
[[nodiscard]] Result<Secret> read_password(std::string_view prompt, bool confirm);

}  // namespace varlo::release
