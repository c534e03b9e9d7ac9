/*
 * Answers look-ups on the start-up context: an asset's bytes by path, a plug-in's settings by name
 * (null when absent), and the version text, where the configured version string takes precedence
 * over the product version.
 */
#include "varlo/context/app_context.h"

namespace varlo::context {

std::optional<std::span<const std::uint8_t>> AssetTable::get(std::string_view path) const {
  auto it = assets.find(path);
  if (it == assets.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second);
}

const nlohmann::json* AppContext::plugin_config(std::string_view name) const {
  auto it = config.plugins.find(std::string(name));
  return it == config.plugins.end() ? nullptr : &it->second;
}

std::string AppContext::version_text() const {
  return config.version ? *config.version : product_info.version.to_string();
}

}  // namespace varlo::context
