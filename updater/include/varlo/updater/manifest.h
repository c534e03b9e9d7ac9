#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "varlo/rfc3339.h"
#include "varlo/semver.h"
#include "varlo/updater/error.h"
#include "varlo/updater/platform.h"
#include "varlo/url.h"

// The release manifest an update endpoint serves: which release is current and where its
// archive and signature lie.
namespace varlo::updater {

struct ReleaseManifestPlatform {
  Url url;                // the update archive
  std::string signature;  // base64 of the archive's minisign signature file
};

// Platform key ("darwin-aarch64", "darwin-aarch64-app", ...) -> its entry.
using StaticPlatforms = std::map<std::string, ReleaseManifestPlatform>;

// Dynamic: the flat form, one entry for every platform. Static: the per-platform form.
using RemoteReleaseInner = std::variant<ReleaseManifestPlatform /* Dynamic */, StaticPlatforms /* Static */>;

struct RemoteRelease {
  SemVer version;
  std::optional<std::string> notes{};
  std::optional<rfc3339::DateTime> pub_date{};
  RemoteReleaseInner data;

  // Reads a manifest value (object or positional array); ManifestJson on failure.
  [[nodiscard]] static Result<RemoteRelease> from_json(const nlohmann::json& value);
  // The entry for a platform key (any key for the flat form); PlatformMissing otherwise.
  [[nodiscard]] Result<Url> download_url(std::string_view key) const;
  [[nodiscard]] Result<std::string> signature(std::string_view key) const;
  // The per-platform or flat form, as the release tool writes it; from_json reads it back.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // A one-line description for diagnostic records.
  [[nodiscard]] std::string debug_string() const;
};

// Reads a manifest's version value: a string, every leading lower-case "v" removed, then SemVer.
[[nodiscard]] Result<SemVer> parse_version(const nlohmann::json& value);

// Parses response text as JSON with duplicate member names keeping the last value; Error on non-JSON.
[[nodiscard]] varlo::Result<nlohmann::json> parse_json_text(std::string_view text);

struct PlatformChoice {
  Url url;
  std::string signature;
};

// Chooses the running build's entry: the target override alone when given, else
// "<os>-<arch>-<kind>" then "<os>-<arch>"; PlatformMissing / PlatformsMissing when none is usable.
[[nodiscard]] Result<PlatformChoice> get_urls(const RemoteRelease& release, const std::optional<std::string>& target,
                                              std::string_view os, std::string_view arch, BundleKind kind);

// Whether the release is strictly newer than the running version (build metadata included).
[[nodiscard]] bool is_newer(const SemVer& running, const RemoteRelease& release);

}  // namespace varlo::updater
