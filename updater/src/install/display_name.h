#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varlo::updater::detail {

// A name from an archive as it may appear in a message: control characters, bytes that are
// not UTF-8 and backslashes escaped (\n, \t, \x1b, \\), at most `limit` characters, with an
// ellipsis when cut.
std::string display_name(std::string_view raw, std::size_t limit = 200);

}  // namespace varlo::updater::detail
