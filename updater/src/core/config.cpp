#include "varlo/updater/config.h"

#include <string_view>

namespace varlo::updater {
namespace {

using json = nlohmann::json;

// The member under `key` or its alias; an Error when both are given. Null pointer when absent.
varlo::Result<const json*> member(const json& object, std::string_view key, std::string_view alias = {}) {
  const auto first = object.find(key);
  const auto second = alias.empty() ? object.end() : object.find(alias);
  if (first != object.end() && second != object.end()) {
    return varlo::fail("duplicate field `" + std::string(key) + "` (also given as `" + std::string(alias) + "`)");
  }
  if (first != object.end()) return &*first;
  if (second != object.end()) return &*second;
  return nullptr;
}

varlo::Result<bool> read_bool(const json& object, std::string_view key, std::string_view alias) {
  auto found = member(object, key, alias);
  if (!found) return tl::unexpected(found.error());
  if (*found == nullptr) return false;
  if (!(*found)->is_boolean()) return varlo::fail("invalid type for `" + std::string(key) + "`: expected a boolean");
  return (*found)->get<bool>();
}

varlo::Result<std::optional<WindowsConfig>> read_windows(const json& object) {
  auto found = member(object, "windows");
  if (!found) return tl::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<WindowsConfig>{};
  const json& windows = **found;
  if (!windows.is_object()) return varlo::fail("invalid type for `windows`: expected an object");

  WindowsConfig config;
  auto args = member(windows, "installerArgs", "installer-args");
  if (!args) return tl::unexpected(args.error());
  if (*args != nullptr) {
    if (!(*args)->is_array()) return varlo::fail("invalid type for `installerArgs`: expected a list of strings");
    for (const auto& arg : **args) {
      if (!arg.is_string()) return varlo::fail("invalid type for `installerArgs`: expected a list of strings");
      config.installer_args.push_back(arg.get<std::string>());
    }
  }
  auto mode = member(windows, "installMode", "install-mode");
  if (!mode) return tl::unexpected(mode.error());
  if (*mode != nullptr) {
    const std::string text = (*mode)->is_string() ? (*mode)->get<std::string>() : std::string();
    if (text == "passive") {
      config.install_mode = WindowsInstallMode::Passive;
    } else if (text == "basicUi") {
      config.install_mode = WindowsInstallMode::BasicUi;
    } else if (text == "quiet") {
      config.install_mode = WindowsInstallMode::Quiet;
    } else {
      return varlo::fail("invalid value for `installMode`: expected one of `passive`, `basicUi`, `quiet`");
    }
  }
  return std::optional<WindowsConfig>(std::move(config));
}

}  // namespace

varlo::Result<UpdaterConfig> read_updater_config(const json& section) {
  if (!section.is_object()) return varlo::fail("invalid type: expected an object with the updater settings");
  UpdaterConfig config;

  auto endpoints = member(section, "endpoints");
  if (!endpoints) return tl::unexpected(endpoints.error());
  if (*endpoints != nullptr) {
    if (!(*endpoints)->is_array()) return varlo::fail("invalid type for `endpoints`: expected a list of URLs");
    for (const auto& entry : **endpoints) {
      if (!entry.is_string()) return varlo::fail("invalid type for `endpoints`: expected a list of URLs");
      auto url = Url::parse(entry.get<std::string>());
      if (!url) return varlo::fail("invalid URL in `endpoints` (" + entry.get<std::string>() + "): " + url.error().message);
      config.endpoints.push_back(std::move(*url));
    }
  }

  auto pubkey = member(section, "pubkey");
  if (!pubkey) return tl::unexpected(pubkey.error());
  if (*pubkey == nullptr) return varlo::fail("missing field `pubkey`");
  if (!(*pubkey)->is_string()) return varlo::fail("invalid type for `pubkey`: expected a string");
  config.pubkey = (*pubkey)->get<std::string>();

  struct Flag {
    std::string_view key;
    std::string_view alias;
    bool UpdaterConfig::*field;
  };
  static constexpr Flag flags[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       &UpdaterConfig::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs", &UpdaterConfig::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
       &UpdaterConfig::dangerous_accept_invalid_hostnames},
  };
  for (const auto& flag : flags) {
    auto value = read_bool(section, flag.key, flag.alias);
    if (!value) return tl::unexpected(value.error());
    config.*flag.field = *value;
  }

  auto windows = read_windows(section);
  if (!windows) return tl::unexpected(windows.error());
  config.windows = std::move(*windows);
  return config;
}

Result<void> validate_endpoints(const std::vector<Url>& endpoints) {
  for (const auto& endpoint : endpoints) {
    if (endpoint.scheme() != "https") return fail(UpdaterError::insecure_endpoint());
  }
  return {};
}

varlo::Result<std::shared_ptr<const UpdaterState>> init_updater_plugin(const json* section) {
  static const json null_section;
  auto config = read_updater_config(section != nullptr ? *section : null_section);
  if (!config) return varlo::fail("invalid configuration for plugin `updater`: " + config.error().message);
  if (auto valid = validate_endpoints(config->endpoints); !valid) {
    return varlo::fail("invalid configuration for plugin `updater`: " + valid.error().message());
  }
  auto state = std::make_shared<UpdaterState>();
  state->config = std::move(*config);
  return std::shared_ptr<const UpdaterState>(std::move(state));
}

}  // namespace varlo::updater
