#pragma once

// The application's default menu, built from its product name and the running application's name.

#include <string>
#include <string_view>

#include "varlo/menu/menu_model.h"

namespace varlo::menu {

// product_name titles the application submenu; running_app_name (trimmed) fills "About {}",
// "Hide {}" and "Quit {}".
[[nodiscard]] Menu default_menu(std::string_view product_name, std::string_view running_app_name);
[[nodiscard]] std::string trim(std::string_view);  // running name: surrounding white space removed

}  // namespace varlo::menu
