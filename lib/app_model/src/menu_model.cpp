#include "varlo/menu/menu_model.h"

#include <algorithm>
#include <iterator>

namespace varlo::menu {

AboutData about_data(std::string_view product_name, std::string_view version) {
  return AboutData{std::string(product_name), std::string(version), std::nullopt};
}

std::string strip_mnemonics(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  std::copy_if(label.begin(), label.end(), std::back_inserter(out), [](char c) { return c != '&'; });
  return out;
}

}  // namespace varlo::menu
