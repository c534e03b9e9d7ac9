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

// Builds the per-platform manifest, or merges into the text of an existing one: the same version
// gains or replaces platforms; a newer version starts afresh; an older or equal-but-flat one
// is refused unless `force`. An unreadable existing manifest is refused unless `force`.
[[nodiscard]] Result<MergedManifest> merge_manifest(const std::optional<std::string>& existing_text,
                                                    const Publication& publication, bool force);

// Reads the written manifest text back with the updater's own reader and checks that every
// published platform names this archive and signature, that no other platform names the same
// archive with another signature, and that the signature verifies the archive.
[[nodiscard]] Result<void> check_manifest(std::string_view manifest_text, const Publication& publication,
                                          std::span<const std::uint8_t> archive, std::string_view public_key_base64);

// The URL of an archive below a base URL (the name percent-encoded as one path segment).
[[nodiscard]] Result<std::string> archive_url(std::string_view url_base, std::string_view archive_name);

// "2026-12-15T14:25:00Z".
[[nodiscard]] std::string rfc3339_utc(std::int64_t unix_time);

// Platform keys are words of letters, digits, "_" and "." joined by "-" ("darwin-aarch64").
[[nodiscard]] bool valid_platform_key(std::string_view key);

}  // namespace varlo::release
