#pragma once

#include <string>
#include <string_view>

#include "varlo/result.h"

namespace varlo::url_detail {

// The URL Standard's host parser; returns the serialised host ("[...]" for IPv6, dotted decimal for
// IPv4, the ASCII domain, or the percent-encoded opaque host of a non-special URL).
[[nodiscard]] Result<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace varlo::url_detail
