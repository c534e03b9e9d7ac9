#pragma once

#include <string>
#include <string_view>

namespace varlo::shell::detail {

// The built-in page a window shows when its page cannot be reached: the product's name, one
// sentence, and a "Try again" link to the page. Static content without scripts.
[[nodiscard]] std::string offline_page_html(std::string_view product_name, std::string_view page_url);

[[nodiscard]] std::string html_escape(std::string_view text);

}  // namespace varlo::shell::detail
