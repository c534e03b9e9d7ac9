#include "manifest_file.h"

#include <ctime>
#include <variant>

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

ordered_json platform_entry(const Publication& p) {
  ordered_json entry = ordered_json::object();
  entry["url"] = p.url;
  entry["signature"] = p.signature;
  return entry;
}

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
  try {
    ordered_json object = release.to_json();
    if (value.is_object()) {
      for (const auto& [name, member] : value.items()) {
        if (!known_member(name)) object[name] = ordered_json::parse(member.dump());
      }
    }
    return object;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("cannot rewrite the existing manifest: ") + e.what());
  }
}

}  // namespace

bool valid_platform_key(std::string_view key) {
  if (key.empty() || key.front() == '-' || key.back() == '-') return false;
  char previous = 0;
  for (char c : key) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!word && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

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
  if (base->scheme() != "https" && base->scheme() != "http")
    return fail("the URL base \"" + std::string(url_base) + "\" must use https");
  if (base->query() || base->fragment())
    return fail("the URL base \"" + std::string(url_base) + "\" must not have a query or fragment");
  std::string url(url_base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  static constexpr char hex[] = "0123456789ABCDEF";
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
  return parsed->href();
}

Result<MergedManifest> merge_manifest(const std::optional<std::string>& existing_text, const Publication& p,
                                      bool force) {
  MergedManifest out;
  if (!existing_text) {
    out.manifest = fresh_manifest(p, p.notes);
    return out;
  }

  auto value = updater::parse_json_text(*existing_text);
  updater::Result<RemoteRelease> release = value ? RemoteRelease::from_json(*value)
                                        : tl::unexpected(updater::UpdaterError::manifest_json(value.error().message));
  if (!release) {
    const std::string reason = value ? release.error().message() : value.error().message;
    if (!force) {
      return fail("the existing manifest is not a release manifest (" + reason +
                  "); fix or remove it, or use --force to replace it");
    }
    out.notices.push_back("the existing manifest could not be read (" + reason + ") and was replaced");
    out.manifest = fresh_manifest(p, p.notes);
    return out;
  }

  out.previous_version = release->version.to_string();
  const auto order = p.version <=> release->version;
  if (order == std::strong_ordering::greater || (order == std::strong_ordering::less && force)) {
    if (order == std::strong_ordering::less)
      out.notices.push_back("version " + p.version.to_string() + " replaces the newer " + *out.previous_version);
    if (const auto* platforms = std::get_if<updater::StaticPlatforms>(&release->data)) {
      for (const auto& [key, entry] : *platforms) {
        bool republished = false;
        for (const std::string& k : p.platforms) republished = republished || k == key;
        if (!republished) out.dropped_platforms.push_back(key);
      }
    }
    out.manifest = fresh_manifest(p, p.notes);
    return out;
  }
  if (order == std::strong_ordering::less) {
    return fail("version " + p.version.to_string() + " is not newer than " + *out.previous_version +
                " in the existing manifest (use --force to publish it anyway)");
  }

  // The same version: add or replace this run's platforms, keep the others.
  if (std::holds_alternative<updater::ReleaseManifestPlatform>(release->data)) {
    if (!force) {
      return fail("the existing manifest for " + *out.previous_version +
                  " is in the flat form, which serves every platform; use --force to replace it with this archive");
    }
    out.notices.push_back("the flat manifest for every platform was replaced by one for the given platforms");
    out.manifest = fresh_manifest(p, p.notes ? p.notes : release->notes);
    return out;
  }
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
  for (const std::string& key : p.platforms) {
    auto url = release->download_url(key);
    auto signature = release->signature(key);
    if (!url || !signature) return fail("the written manifest has no entry for " + key);
    if (!(*url == *expected_url) || *signature != p.signature)
      return fail("the written manifest's entry for " + key + " does not name this archive");
  }
  if (const auto* platforms = std::get_if<updater::StaticPlatforms>(&release->data)) {
    for (const auto& [key, entry] : *platforms) {
      if (entry.url == *expected_url && entry.signature != p.signature) {
        return fail("the platform " + key + " still names " + p.url +
                    " with the signature of an earlier archive; publish this platform's archive under another "
                    "--out-dir/--url-base or pack it again");
      }
    }
  }
  auto verified = updater::verify_signature(archive, p.signature, public_key_base64);
  if (!verified) return fail("the new signature does not verify the archive: " + verified.error().message());
  return {};
}

}  // namespace varlo::release
