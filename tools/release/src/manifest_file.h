#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "varlo/result.h"
#include "varlo/semver.h"

namespace varlo::release {

// What one `pack` run publishes: one archive for one or more platform keys.
struct Publication {
  SemVer version;
  std::optional<std::string> notes;  // replaces the previous notes when given
  std::string pub_date;              // RFC 3339
  std::vector<std::string> platforms;
  std::string url;
  std::string signature;  // base64 of the signature file
};

struct MergedManifest {
  nlohmann::ordered_json manifest;
  std::optional<std::string> previous_version;  // of the manifest that was there, if readable
  std::vector<std::string> dropped_platforms;   // entries of an older version not carried over
  std::vector<std::string> notices;             // things the maker should read
};

// What the maker allowed beyond a plain release.
struct MergeRules {
  bool replace = false;          // --replace: an existing manifest that cannot be read is replaced
  bool allow_downgrade = false;  // --allow-downgrade: a version that is not newer is published
  bool drop_platforms = false;   // --drop-platforms: platforms of the manifest may disappear
};

// Builds the per-platform manifest, or merges into the text of an existing one: the same version
// gains or replaces platforms; a newer version starts afresh. An older version, platforms that
// would disappear, and an unreadable existing manifest are refused unless the rules allow them;
// each refusal names the option that allows it.
[[nodiscard]] Result<MergedManifest> merge_manifest(const std::optional<std::string>& existing_text,
                                                    const Publication& publication, const MergeRules& rules);

// The key ids (hex) of the signatures in an existing manifest text, with the platforms that
// carry them ("every platform" for the flat form). Unreadable manifests and signatures give none.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> signature_key_ids(std::string_view manifest_text);

// Reads the written manifest text back with the updater's own reader and checks that every
// published platform names this archive and signature, that no other platform names the same
// archive with another signature, and that the signature verifies the archive.
[[nodiscard]] Result<void> check_manifest(std::string_view manifest_text, const Publication& publication,
                                          std::span<const std::uint8_t> archive, std::string_view public_key_base64);

// The URL of an archive below a base URL (the name percent-encoded as one path segment).
[[nodiscard]] Result<std::string> archive_url(std::string_view url_base, std::string_view archive_name);

// "2026-12-15T14:25:00Z".
[[nodiscard]] std::string rfc3339_utc(std::int64_t unix_time);

// Platform keys the application can look for: os-arch or os-arch-kind, with the operating
// systems darwin, linux and windows, the architectures aarch64, x86_64, i686 and armv7 and the
// bundle kinds app, deb, rpm, appimage, msi and nsis, all in lower case. The refusal suggests
// the key a near miss ("darwin-arm64", "Darwin_aarch64") most likely meant.
[[nodiscard]] Result<void> check_platform_key(std::string_view key);

}  // namespace varlo::release
