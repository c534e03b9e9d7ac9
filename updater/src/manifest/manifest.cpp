/*
 * Reads a release manifest from an already-parsed JSON value into a RemoteRelease, then answers
 * which download URL and signature apply to this machine. Each reader checks a value's type before
 * touching it and returns plain error text. read_release gathers members into Fields through
 * read_member, accepting either an object or a six-element array in a fixed order, and then
 * decides the form: a "platforms" map makes a static release, otherwise top-level url and
 * signature make one dynamic entry. find_platform, download_url, signature and get_urls look
 * entries up by key, and to_json and debug_string write a release back out.
 */
#include "varlo/updater/manifest.h"

#include <array>
#include <sstream>
#include <utility>

namespace varlo::updater {
namespace {

using json = nlohmann::json;

// How a value reads in a type error: "integer `5`", "string \"x\"", "map"...
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // dump() of a string adds the quotes and escapes, so an error reads as: string "x".
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
    case json::value_t::discarded:
      return "unsupported value";
  }
  return "unsupported value";
}

// The tl::unexpected result converts to any tl::expected whose error is a string, so every reader
// can return it directly.
tl::unexpected<std::string> invalid_type(const json& value, std::string_view expected) {
  return tl::unexpected("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

tl::unexpected<std::string> invalid_length(std::size_t length, std::size_t expected) {
  return tl::unexpected("invalid length " + std::to_string(length) + ", expected an array of " +
                        std::to_string(expected) + " elements");
}

// Field readers report plain text; from_json turns it into ManifestJson at the end.
using Read = tl::expected<void, std::string>;

tl::expected<std::string, std::string> read_string(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

tl::expected<std::optional<std::string>, std::string> read_optional_string(const json& value) {
  // A JSON null counts as absent rather than as an error; any other non-string value falls through
  // to read_string's type error.
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return tl::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

tl::expected<Url, std::string> read_url(const json& value) {
  auto text = read_string(value);
  if (!text) return tl::unexpected(text.error());
  auto url = Url::parse(*text);
  if (!url) return tl::unexpected("invalid value for `url`: " + url.error().message);
  return std::move(*url);
}

tl::expected<SemVer, std::string> read_version(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  std::string_view text = value.get_ref<const std::string&>();
  // Release tools often tag versions "v1.2.3"; only the lower-case prefix is accepted.
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // The loop strips every leading 'v', so "vv1.2.3" also reaches SemVer::parse as "1.2.3", while
  // "V1.2.3" is passed on unchanged.
  auto version = SemVer::parse(text);
  if (!version) return tl::unexpected("invalid value for `version`: " + version.error().message);
  return std::move(*version);
}

// A platform entry is either a two-element array [url, signature] or an object holding both
// members, with any other members ignored; the url is checked first, so when both are bad only the
// url error is reported.
tl::expected<ReleaseManifestPlatform, std::string> read_platform(const json& value) {
  const json* url = nullptr;
  const json* signature = nullptr;
  if (value.is_array()) {
    // For example, a three-element array yields "invalid length 3, expected an array of 2
    // elements".
    if (value.size() != 2) return invalid_length(value.size(), 2);
    url = &value[0];
    signature = &value[1];
  } else if (value.is_object()) {
    if (auto it = value.find("url"); it != value.end()) url = &*it;
    if (auto it = value.find("signature"); it != value.end()) signature = &*it;
    if (url == nullptr) return tl::unexpected(std::string("missing field `url`"));
    if (signature == nullptr) return tl::unexpected(std::string("missing field `signature`"));
  } else {
    return invalid_type(value, "a platform object");
  }
  auto parsed_url = read_url(*url);
  if (!parsed_url) return tl::unexpected(parsed_url.error());
  auto parsed_signature = read_string(*signature);
  if (!parsed_signature) return tl::unexpected(parsed_signature.error());
  return ReleaseManifestPlatform{std::move(*parsed_url), std::move(*parsed_signature)};
}

tl::expected<std::optional<StaticPlatforms>, std::string> read_platforms(const json& value) {
  if (value.is_null()) return std::optional<StaticPlatforms>();
  if (!value.is_object()) return invalid_type(value, "a map");
  StaticPlatforms platforms;
  for (const auto& [key, entry] : value.items()) {
    auto platform = read_platform(entry);
    if (!platform) return tl::unexpected(platform.error());
    platforms.emplace(key, std::move(*platform));
  }
  return std::optional<StaticPlatforms>(std::move(platforms));
}

// The manifest's members as read, before the form is decided.
struct Fields {
  // Each member stays empty until its name is read; a null notes, pub_date or signature also
  // leaves it empty.
  std::optional<SemVer> version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<StaticPlatforms> platforms;
  std::optional<Url> url;
  std::optional<std::string> signature;
};

// The same reader serves both manifest forms; in the array form it is called with
// positional_members, so the name "name" never reaches it there.
Read read_member(Fields& fields, std::string_view name, const json& value) {
  if (name == "version" || name == "name") {
    // "name" is an older spelling of the same member; both at once is ambiguous.
    if (fields.version) return tl::unexpected(std::string("duplicate field `version`"));
    auto version = read_version(value);
    if (!version) return tl::unexpected(version.error());
    fields.version = std::move(*version);
  } else if (name == "notes") {
    auto notes = read_optional_string(value);
    if (!notes) return tl::unexpected(notes.error());
    fields.notes = std::move(*notes);
  } else if (name == "pub_date") {
    auto date = read_optional_string(value);
    if (!date) return tl::unexpected(date.error());
    fields.pub_date = std::move(*date);
  } else if (name == "platforms") {
    auto platforms = read_platforms(value);
    if (!platforms) return tl::unexpected(platforms.error());
    fields.platforms = std::move(*platforms);
  } else if (name == "url") {
    // A null url is treated as absent, so read_release reports a missing url only when no
    // platforms map is given.
    if (!value.is_null()) {
      auto url = read_url(value);
      if (!url) return tl::unexpected(url.error());
      fields.url = std::move(*url);
    }
  } else if (name == "signature") {
    auto signature = read_optional_string(value);
    if (!signature) return tl::unexpected(signature.error());
    fields.signature = std::move(*signature);
  }
  return {};  // unknown members are ignored
}

// The array form takes members in this order; for example ["1.0.0", null, null, {...}, null, null]
// is a static release with no notes and no date.
constexpr std::array<std::string_view, 6> positional_members = {"version",   "notes", "pub_date",
                                                                "platforms", "url",   "signature"};

tl::expected<RemoteRelease, std::string> read_release(const json& value) {
  Fields fields;
  if (value.is_array()) {
    if (value.size() != positional_members.size()) return invalid_length(value.size(), positional_members.size());
    for (std::size_t i = 0; i < positional_members.size(); ++i) {
      if (auto read = read_member(fields, positional_members[i], value[i]); !read) {
        return tl::unexpected(read.error());
      }
    }
  } else if (value.is_object()) {
    // nlohmann::json objects keep their keys sorted, so members are read alphabetically; with both
    // "name" and "version" present, "name" is read first and "version" then fails as a duplicate.
    for (const auto& [name, member] : value.items()) {
      if (auto read = read_member(fields, name, member); !read) return tl::unexpected(read.error());
    }
  } else {
    return invalid_type(value, "a release manifest object");
  }
  // version is the only member required in every form.
  if (!fields.version) return tl::unexpected(std::string("missing field `version`"));

  // pub_date is checked only after every member has been read, so a type error in any member is
  // reported before a bad date.
  std::optional<rfc3339::DateTime> pub_date;
  if (fields.pub_date) {
    auto date = rfc3339::parse(*fields.pub_date);
    if (!date) return tl::unexpected("invalid value for `pub_date`: " + date.error().message);
    pub_date = std::move(*date);
  }

  // make moves out of fields and pub_date, so each path calls it at most once.
  auto make = [&](RemoteReleaseInner data) {
    return RemoteRelease{std::move(*fields.version), std::move(fields.notes), std::move(pub_date), std::move(data)};
  };
  // When a platforms map is present it decides the form; top-level url and signature are still
  // type-checked but are then dropped.
  if (fields.platforms) return make(std::move(*fields.platforms));
  if (!fields.url) return tl::unexpected(std::string("the `url` field was not set on the updater response"));
  if (!fields.signature) {
    return tl::unexpected(std::string("the `signature` field was not set on the updater response"));
  }
  return make(ReleaseManifestPlatform{std::move(*fields.url), std::move(*fields.signature)});
}

// A dynamic release has a single entry that answers for every key, so the key is ignored; for a
// static release an unmatched key gives nullptr, which callers turn into platform_missing.
const ReleaseManifestPlatform* find_platform(const RemoteRelease& release, std::string_view key) {
  if (const auto* dynamic = std::get_if<ReleaseManifestPlatform>(&release.data)) return dynamic;
  const auto& platforms = std::get<StaticPlatforms>(release.data);
  auto it = platforms.find(std::string(key));
  return it == platforms.end() ? nullptr : &it->second;
}

}  // namespace

// Converts the readers' plain text into UpdaterError::manifest_json, whether it comes back as an
// error value or as a thrown exception.
Result<RemoteRelease> RemoteRelease::from_json(const json& value) {
  try {
    auto release = read_release(value);
    if (!release) return fail(UpdaterError::manifest_json(std::move(release.error())));
    return std::move(*release);
  } catch (const std::exception& error) {
    // The reader checks every type before access, so this is a safety net, not a path.
    return fail(UpdaterError::manifest_json(error.what()));
  }
}

Result<Url> RemoteRelease::download_url(std::string_view key) const {
  const auto* platform = find_platform(*this, key);
  if (platform == nullptr) return fail(UpdaterError::platform_missing(std::string(key)));
  return platform->url;
}

Result<std::string> RemoteRelease::signature(std::string_view key) const {
  const auto* platform = find_platform(*this, key);
  if (platform == nullptr) return fail(UpdaterError::platform_missing(std::string(key)));
  return platform->signature;
}

// ordered_json keeps insertion order, so version is written first, then notes and pub_date, then
// either top-level url and signature or a "platforms" map, matching the two forms read_release
// accepts.
nlohmann::ordered_json RemoteRelease::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version.to_string();
  if (notes) out["notes"] = *notes;
  // The date text as received is preferred when it was kept, so a round trip reproduces it
  // exactly; otherwise it is formatted from the parsed value.
  if (pub_date) out["pub_date"] = pub_date->original.empty() ? pub_date->to_string() : pub_date->original;
  if (const auto* dynamic = std::get_if<ReleaseManifestPlatform>(&data)) {
    out["url"] = dynamic->url.href();
    out["signature"] = dynamic->signature;
  } else {
    auto& platforms = out["platforms"] = nlohmann::ordered_json::object();
    for (const auto& [key, platform] : std::get<StaticPlatforms>(data)) {
      platforms[key] = {{"url", platform.url.href()}, {"signature", platform.signature}};
    }
  }
  return out;
}

// Lists only the platform keys, never the signatures; notes and keys are quoted and escaped
// through JSON dump.
std::string RemoteRelease::debug_string() const {
  std::ostringstream out;
  out << "RemoteRelease { version: " << version.to_string();
  out << ", notes: " << (notes ? json(*notes).dump() : "none");
  out << ", pub_date: " << (pub_date ? pub_date->to_string() : "none");
  if (const auto* dynamic = std::get_if<ReleaseManifestPlatform>(&data)) {
    out << ", url: " << dynamic->url.href();
  } else {
    out << ", platforms: [";
    const char* separator = "";
    for (const auto& entry : std::get<StaticPlatforms>(data)) {
      out << separator << json(entry.first).dump();
      separator = ", ";
    }
    out << "]";
  }
  out << " }";
  return out.str();
}

// Gives other code the same version rule as the manifest, leading 'v' stripping included.
Result<SemVer> parse_version(const json& value) {
  auto version = read_version(value);
  if (!version) return fail(UpdaterError::manifest_json(std::move(version.error())));
  return std::move(*version);
}

Result<PlatformChoice> get_urls(const RemoteRelease& release, const std::optional<std::string>& target,
                                std::string_view os, std::string_view arch, BundleKind kind) {
  // With an explicit target only that key is tried, and its platform_missing error is returned as
  // it stands.
  if (target) {
    auto url = release.download_url(*target);
    if (!url) return fail(url.error());
    auto signature = release.signature(*target);
    if (!signature) return fail(signature.error());
    return PlatformChoice{std::move(*url), std::move(*signature)};
  }
  const std::string base = std::string(os) + "-" + std::string(arch);
  // The bundle-specific key comes before the plain one; for os "linux" and arch "x86_64" the keys
  // are "linux-x86_64-" followed by the bundle kind's name, then "linux-x86_64".
  const std::vector<std::string> candidates = {base + "-" + std::string(bundle_kind_name(kind)), base};
  for (const auto& key : candidates) {
    auto url = release.download_url(key);
    auto signature = release.signature(key);
    // For a dynamic release the first candidate always matches.
    if (url && signature) return PlatformChoice{std::move(*url), std::move(*signature)};
  }
  // The error names every key that was tried.
  return fail(UpdaterError::platforms_missing(candidates));
}

// Only a strictly greater version counts, so an equal version is never offered as an update.
bool is_newer(const SemVer& running, const RemoteRelease& release) { return release.version > running; }

}  // namespace varlo::updater
