/*
 * Builds and checks a release's JSON manifest. It validates platform keys and suggests a likely
 * one, forms the https URL of an archive, formats pub_date, and merges a new publication into an
 * existing manifest under MergeRules. merge_manifest starts from a fresh manifest for the
 * publication. For the same version it keeps the other platforms and the unknown top-level
 * members; for another version it stops unless the rules allow a downgrade or dropped platforms.
 * check_manifest reads the written text back through the updater's parser and confirms each
 * platform names the archive and that the signature verifies it.
 */
#include "manifest_file.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <variant>

#include "varlo/base64.h"
#include "varlo/minisign.h"
#include "varlo/updater/manifest.h"
#include "varlo/updater/signature.h"
#include "varlo/url.h"

namespace varlo::release {
namespace {

using nlohmann::ordered_json;
using updater::RemoteRelease;

// Members the reader knows; others in an existing manifest are kept as they are.
bool known_member(const std::string& name) {
  return name == "version" || name == "name" || name == "notes" || name == "pub_date" || name == "platforms" ||
         name == "url" || name == "signature";
}

// Every platform of one publication gets the same url and signature, since one archive is
// published for all of its keys.
ordered_json platform_entry(const Publication& p) {
  ordered_json entry = ordered_json::object();
  entry["url"] = p.url;
  entry["signature"] = p.signature;
  return entry;
}

// ordered_json keeps members in insertion order: version, notes (only when given), pub_date,
// platforms.
ordered_json fresh_manifest(const Publication& p, const std::optional<std::string>& notes) {
  ordered_json m = ordered_json::object();
  m["version"] = p.version.to_string();
  if (notes) m["notes"] = *notes;
  m["pub_date"] = p.pub_date;
  m["platforms"] = ordered_json::object();
  for (const std::string& key : p.platforms) m["platforms"][key] = platform_entry(p);
  return m;
}

// Converts (possibly positional) JSON through the updater's own types to the object form.
Result<ordered_json> normalised(const nlohmann::json& value, const RemoteRelease& release) {
  // to_json gives the object form even when the existing text was positional; unknown members of
  // an object are then copied over. They are copied by dump and parse, which throws on text that
  // is not UTF-8.
  try {
    ordered_json object = release.to_json();
    if (value.is_object()) {
      for (const auto& [name, member] : value.items()) {
        if (!known_member(name)) object[name] = ordered_json::parse(member.dump());
      }
    }
    return object;
  } catch (const nlohmann::json::exception&) {
    return fail("cannot rewrite the existing manifest: a member holds text that is not UTF-8");
  }
}

}  // namespace

namespace {

constexpr std::array<std::string_view, 3> known_oses = {"darwin", "linux", "windows"};
constexpr std::array<std::string_view, 4> known_arches = {"aarch64", "x86_64", "i686", "armv7"};
constexpr std::array<std::string_view, 6> known_kinds = {"app", "deb", "rpm", "appimage", "msi", "nsis"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

struct Alias {
  std::string_view spelling;
  std::string_view meant;
};
// Longer spellings first, so that a prefix match takes the longest.
constexpr Alias os_aliases[] = {{"darwin", "darwin"}, {"macosx", "darwin"}, {"macos", "darwin"}, {"osx", "darwin"},
                                {"mac", "darwin"},    {"linux", "linux"},   {"windows", "windows"},
                                {"win64", "windows"}, {"win32", "windows"}, {"win", "windows"}};
// Ordered so that "x86_64" and "x86-64" are tried before "x86", and "armv7l" before "armv7".
constexpr Alias arch_aliases[] = {{"aarch64", "aarch64"}, {"arm64", "aarch64"}, {"x86_64", "x86_64"},
                                  {"x86-64", "x86_64"},   {"amd64", "x86_64"},  {"x64", "x86_64"},
                                  {"i686", "i686"},       {"i386", "i686"},     {"i586", "i686"},
                                  {"x86", "i686"},        {"armv7l", "armv7"},  {"armv7", "armv7"},
                                  {"armhf", "armv7"}};

// Lower-cases ASCII letters, then takes an OS alias, an optional separator, an arch alias and an
// optional kind. "Win64_ARM64" becomes "windows-aarch64", and "linux-x86-64" becomes
// "linux-x86_64".
std::optional<std::string> suggestion(std::string_view key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view rest = lower;
  const auto take_separator = [&] {
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '_' || rest.front() == ' ' || rest.front() == '.'))
      rest.remove_prefix(1);
  };
  // The first alias `rest` starts with, taken off it; empty when none fits.
  const auto take_alias = [&](const auto& aliases) -> std::string {
    for (const Alias& a : aliases) {
      if (rest.starts_with(a.spelling)) {
        rest.remove_prefix(a.spelling.size());
        return std::string(a.meant);
      }
    }
    return {};
  };
  const std::string os = take_alias(os_aliases);
  if (os.empty()) return std::nullopt;
  take_separator();
  // An OS alone gets a default arch: "macos" becomes "darwin-aarch64", and "linux" becomes
  // "linux-x86_64".
  if (rest.empty()) return os + (os == "darwin" ? "-aarch64" : "-x86_64");
  const std::string arch = take_alias(arch_aliases);
  if (arch.empty()) return std::nullopt;
  take_separator();
  if (rest.empty()) return os + "-" + arch;
  // The kind must already be an exact known kind; anything else left over means no suggestion.
  if (one_of(known_kinds, rest)) return os + "-" + arch + "-" + std::string(rest);
  return std::nullopt;
}

}  // namespace

Result<void> check_platform_key(std::string_view key) {
  std::vector<std::string_view> parts;
  // The key is split at every dash, so "linux-x86_64-deb" gives [linux, x86_64, deb], and
  // "linux--deb" gives an empty part that matches no arch.
  for (std::size_t at = 0;;) {
    const std::size_t dash = key.find('-', at);
    parts.push_back(key.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  const bool valid = (parts.size() == 2 || parts.size() == 3) && one_of(known_oses, parts[0]) &&
                     one_of(known_arches, parts[1]) && (parts.size() == 2 || one_of(known_kinds, parts[2]));
  if (valid) return {};
  std::string message = "the platform key \"" + std::string(key) +
                        "\" is not one an application looks for: it is os-arch or os-arch-kind, with os darwin, "
                        "linux or windows, arch aarch64, x86_64, i686 or armv7, kind app, deb, rpm, appimage, msi or "
                        "nsis, in lower case";
  // The suggestion is added only when it differs from the key as given.
  if (auto meant = suggestion(key); meant && *meant != key) message += " (did you mean \"" + *meant + "\"?)";
  return fail(message);
}

// 0 gives "1970-01-01T00:00:00Z"; the 40-byte buffer holds the 20 characters of a four-digit year.
std::string rfc3339_utc(std::int64_t unix_time) {
  const std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<std::string> archive_url(std::string_view url_base, std::string_view archive_name) {
  auto base = Url::parse(url_base);
  if (!base) return fail("the URL base \"" + std::string(url_base) + "\" is not an absolute URL: " + base.error().message);
  if (base->scheme() != "https")
    return fail("the URL base \"" + std::string(url_base) +
                "\" must use https: the application downloads updates over https only");
  if (base->query() || base->fragment())
    return fail("the URL base \"" + std::string(url_base) + "\" must not have a query or fragment");
  std::string url(url_base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  static constexpr char hex[] = "0123456789ABCDEF";
  // Each byte outside the unreserved set is percent-encoded: "app 1.0.zip" becomes
  // "app%201.0.zip", and the UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : archive_name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  auto parsed = Url::parse(url);
  if (!parsed) return fail("the archive URL \"" + url + "\" is not valid: " + parsed.error().message);
  // The final parse rejects anything still invalid and returns the URL in its serialised form.
  return parsed->href();
}

Result<MergedManifest> merge_manifest(const std::optional<std::string>& existing_text, const Publication& p,
                                      const MergeRules& rules) {
  MergedManifest out;
  if (!existing_text) {
    out.manifest = fresh_manifest(p, p.notes);
    return out;
  }

  auto value = updater::parse_json_text(*existing_text);
  // A JSON parse failure is wrapped in the same result type, so both kinds of failure take one
  // path.
  updater::Result<RemoteRelease> release = value ? RemoteRelease::from_json(*value)
                                        : tl::unexpected(updater::UpdaterError::manifest_json(value.error().message));
  if (!release) {
    const std::string reason = value ? release.error().message() : value.error().message;
    if (!rules.replace) {
      return fail("the existing manifest is not a release manifest (" + reason +
                  "); fix or remove it, or use --replace to replace it");
    }
    out.notices.push_back("the existing manifest could not be read (" + reason + ") and was replaced");
    out.manifest = fresh_manifest(p, p.notes);
    return out;
  }

  out.previous_version = release->version.to_string();
  const auto republished = [&](const std::string& key) {
    return std::find(p.platforms.begin(), p.platforms.end(), key) != p.platforms.end();
  };
  const auto* static_platforms = std::get_if<updater::StaticPlatforms>(&release->data);
  // A different version replaces the whole manifest; only the same version merges.
  const auto order = p.version <=> release->version;
  if (order != std::strong_ordering::equal) {
    if (order == std::strong_ordering::less && !rules.allow_downgrade) {
      return fail("version " + p.version.to_string() + " is not newer than " + *out.previous_version +
                  " in the existing manifest; installed copies of " + *out.previous_version +
                  " would not take it (use --allow-downgrade to publish it anyway)");
    }
    if (order == std::strong_ordering::less)
      out.notices.push_back("version " + p.version.to_string() + " replaces the newer " + *out.previous_version);
    // For example, an existing 1.2 serving linux-x86_64 and windows-x86_64, published as 1.3 for
    // linux-x86_64 alone, drops windows-x86_64 and stops here without drop_platforms. The flat
    // form always counts as dropped, because the fresh manifest lists only the given keys.
    if (static_platforms) {
      for (const auto& [key, entry] : *static_platforms) {
        if (!republished(key)) out.dropped_platforms.push_back(key);
      }
    } else {
      out.dropped_platforms.push_back("every other platform (the flat form)");
    }
    if (!out.dropped_platforms.empty() && !rules.drop_platforms) {
      std::string list;
      for (const std::string& key : out.dropped_platforms) list += (list.empty() ? "" : ", ") + key;
      return fail("the manifest of " + *out.previous_version + " also serves " + list + ", which " +
                  p.version.to_string() + " would no longer list, so installed copies there would fail every " +
                  "check; give every platform of the release (write it to a new --manifest first), or use " +
                  "--drop-platforms");
    }
    // For a new version, only this run's notes are written; the old notes are not carried over.
    out.manifest = fresh_manifest(p, p.notes);
    return out;
  }

  // The same version: add or replace this run's platforms, keep the others.
  if (!static_platforms) {
    if (!rules.drop_platforms) {
      return fail("the existing manifest for " + *out.previous_version +
                  " is in the flat form, which serves every platform; use --drop-platforms to replace it with one "
                  "for the given platforms");
    }
    out.notices.push_back("the flat manifest for every platform was replaced by one for the given platforms");
    // For the same version without new notes, the existing notes are kept.
    out.manifest = fresh_manifest(p, p.notes ? p.notes : release->notes);
    return out;
  }
  // Another platform naming this very archive would keep the old signature for the new bytes.
  auto new_url = Url::parse(p.url);
  for (const auto& [key, entry] : *static_platforms) {
    if (!republished(key) && new_url && entry.url == *new_url) {
      return fail("the platform " + key + " also names " + p.url + "; give --platform " + key +
                  " as well so that it gets the new archive's signature too");
    }
  }
  // The existing platforms come from the normalised object form; this run's keys overwrite theirs,
  // and the others stay unchanged.
  auto object = normalised(*value, *release);
  if (!object) return tl::unexpected(object.error());
  ordered_json merged = fresh_manifest(p, p.notes ? p.notes : release->notes);
  ordered_json platforms = (*object)["platforms"];
  for (const std::string& key : p.platforms) platforms[key] = platform_entry(p);
  merged["platforms"] = platforms;
  for (const auto& [name, member] : object->items()) {
    if (!known_member(name)) merged[name] = member;
  }
  out.manifest = std::move(merged);
  return out;
}

// Best effort: an unreadable manifest yields an empty list, and a signature that does not decode
// is left out. Each pair holds the platform key (or "every platform" for the flat form) and the
// hex key id.
std::vector<std::pair<std::string, std::string>> signature_key_ids(std::string_view manifest_text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto value = updater::parse_json_text(manifest_text);
  if (!value) return out;
  auto release = RemoteRelease::from_json(*value);
  if (!release) return out;
  const auto add = [&](const std::string& key, const std::string& signature_base64) {
    auto text = base64::decode(signature_base64);
    if (!text) return;
    auto signature = minisign::read_signature_file(*text);
    if (!signature) return;
    out.emplace_back(key, minisign::key_id_hex(signature->key_id));
  };
  if (const auto* flat = std::get_if<updater::ReleaseManifestPlatform>(&release->data)) {
    add("every platform", flat->signature);
  } else {
    for (const auto& [key, entry] : std::get<updater::StaticPlatforms>(release->data)) add(key, entry.signature);
  }
  return out;
}

Result<void> check_manifest(std::string_view manifest_text, const Publication& p,
                            std::span<const std::uint8_t> archive, std::string_view public_key_base64) {
  auto value = updater::parse_json_text(manifest_text);
  if (!value) return fail("the written manifest is not JSON: " + value.error().message);
  auto release = RemoteRelease::from_json(*value);
  if (!release) return fail("the written manifest does not read back: " + release.error().message());
  if (!(release->version == p.version))
    return fail("the written manifest reads back as version " + release->version.to_string());
  auto expected_url = Url::parse(p.url);
  if (!expected_url) return fail("the archive URL is not valid: " + expected_url.error().message);
  // Each platform of the publication must read back with exactly this archive's URL and signature.
  for (const std::string& key : p.platforms) {
    auto url = release->download_url(key);
    auto signature = release->signature(key);
    if (!url || !signature) return fail("the written manifest has no entry for " + key);
    if (!(*url == *expected_url) || *signature != p.signature)
      return fail("the written manifest's entry for " + key + " does not name this archive");
  }
  // Another platform that names the same URL with a different signature would fail verification
  // for the new bytes.
  if (const auto* platforms = std::get_if<updater::StaticPlatforms>(&release->data)) {
    for (const auto& [key, entry] : *platforms) {
      if (entry.url == *expected_url && entry.signature != p.signature) {
        return fail("the platform " + key + " still names " + p.url +
                    " with the signature of an earlier archive; give --platform " + key + " as well");
      }
    }
  }
  // Run last, so a manifest that reads back correctly is still refused if its signature does not
  // match the archive bytes under the given public key.
  auto verified = updater::verify_signature(archive, p.signature, public_key_base64);
  if (!verified) return fail("the new signature does not verify the archive: " + verified.error().message());
  return {};
}

}  // namespace varlo::release
