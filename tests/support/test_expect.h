#pragma once

// Expectations shared by the tests of the parsing libraries.

#include <gtest/gtest.h>

#include <string_view>

namespace varlo::test {

// What a parse that must succeed gave; otherwise a failed expectation that names the input and
// the error, and `fallback`, so that the test goes on to its other checks.
template <class Parsed, class Value>
Value parsed_or(const Parsed& parsed, std::string_view input, Value fallback) {
  EXPECT_TRUE(parsed.has_value()) << input << ": " << (parsed ? "" : parsed.error().message);
  return parsed ? *parsed : fallback;
}

}  // namespace varlo::test
