#pragma once

// The updater's configuration section and the state the "updater" plug-in registers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varlo/result.h"
#include "varlo/semver.h"
#include "varlo/updater/error.h"
#include "varlo/updater/http.h"
#include "varlo/url.h"

namespace varlo::updater {

struct RemoteRelease;  // varlo/updater/manifest.h

enum class WindowsInstallMode { Passive, BasicUi, Quiet };

// Windows installer options: read and carried, not used on this platform.
struct WindowsConfig {
  std::vector<std::string> installer_args;  // installerArgs / installer-args
  WindowsInstallMode install_mode = WindowsInstallMode::Passive;  // installMode / install-mode
};

struct UpdaterConfig {
  std::vector<Url> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  // Read and kept; the updater never relaxes https or certificate checks because of them.
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  std::optional<WindowsConfig> windows;  // absent or null -> none
};

// Reads the section: keys or their hyphenated aliases (never both), unknown keys ignored,
// `pubkey` required. The Error names the offending key.
[[nodiscard]] varlo::Result<UpdaterConfig> read_updater_config(const nlohmann::json& section);

// InsecureEndpoint for the first endpoint whose scheme is not exactly "https".
[[nodiscard]] Result<void> validate_endpoints(const std::vector<Url>& endpoints);

// Decides whether a release is an update: (running version, release) -> true for an update.
using VersionComparator = std::function<bool(const SemVer& current, const RemoteRelease& release)>;

// What the "updater" plug-in keeps once initialised.
struct UpdaterState {
  UpdaterConfig config;
  HeaderMap default_headers;
  std::optional<std::string> target;
  std::shared_ptr<const VersionComparator> default_comparator;  // null: the built-in newer test
};

// The plug-in's registration-time check: reads and validates the section (null: no section).
// The Error reads "invalid configuration for plugin `updater`: <reason>".
[[nodiscard]] varlo::Result<std::shared_ptr<const UpdaterState>> init_updater_plugin(const nlohmann::json* section);

}  // namespace varlo::updater
