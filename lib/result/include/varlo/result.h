#pragma once

#include <string>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace varlo {

// A lower layer's error: only its message, which whoever wraps it shows unchanged.
struct Error {
  std::string message;
};

// An operating-system error: its code (so callers can tell permission-denied apart) and its message.
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from(std::error_code code) { return IoError{code, code.message()}; }
  static IoError from_errno(int err) { return from(std::error_code(err, std::generic_category())); }
};

// The one result alias: a value or an error, never an exception across a module boundary.
template <class T, class E = Error>
using Result = tl::expected<T, E>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

}  // namespace varlo
