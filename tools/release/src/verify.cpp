#include <cstdio>
#include <map>
#include <variant>

#include "commands.h"
#include "download.h"
#include "files.h"
#include "keys.h"
#include "options.h"
#include "varlo/updater/manifest.h"
#include "varlo/updater/signature.h"

namespace varlo::release {
namespace fs = std::filesystem;
namespace {

constexpr const char* verify_help = R"(usage: varlo-release verify MANIFEST_OR_URL --pubkey KEY [--archive-dir DIR] [--cacert FILE]

Reads the release manifest (a file, or downloads it from an https URL) with the updater's own
reader, fetches each archive it names and checks its signature with the updater's own
verifier, and reports per platform what an installed application would do, then which entry
the shipped darwin-aarch64 application would choose. Exits with 0 only when every entry
verifies and the application finds its entry.

options:
  --pubkey KEY      the public key the application is built with: its base64 form, or the path
                    of the .pub file or of the .pub.b64 file
  --archive-dir DIR read each archive from DIR (by the last segment of its URL) instead of
                    downloading it, to check a release before uploading it
  --cacert FILE     also trust the certificate authorities in FILE (for a test server)
  --help            show this text
)";

bool is_url(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class ArchiveSource {
 public:
  ArchiveSource(std::optional<fs::path> dir, DownloadOptions options)
      : dir_(std::move(dir)), options_(std::move(options)) {}

  // Each archive is fetched once even when several platforms name it.
  const Result<std::string>& fetch(const Url& url) {
    auto it = cache_.find(url.href());
    if (it != cache_.end()) return it->second;
    return cache_.emplace(url.href(), load(url)).first->second;
  }

 private:
  Result<std::string> load(const Url& url) {
    if (!dir_) return download(url.href(), options_);
    const std::string_view path = url.pathname();
    const std::string name = percent_decode(path.substr(path.rfind('/') + 1));
    if (name.empty() || name == "." || name == "..") return fail("the URL " + url.href() + " names no file");
    auto data = read_file(*dir_ / name);
    if (!data) return fail("cannot read " + data.error().message);
    return data;
  }

  std::optional<fs::path> dir_;
  DownloadOptions options_;
  std::map<std::string, Result<std::string>> cache_;
};

}  // namespace

int run_verify(const std::vector<std::string>& args) {
  auto parsed = ParsedArgs::parse(args, {{"pubkey", true}, {"archive-dir", true}, {"cacert", true}, {"help", false}});
  if (!parsed) return report_failure(parsed.error().message);
  if (parsed->flag("help")) {
    std::fputs(verify_help, stdout);
    return 0;
  }
  if (parsed->positionals().size() != 1) return report_failure("verify needs exactly one MANIFEST_OR_URL (see --help)");
  if (!parsed->value("pubkey")) return report_failure("verify needs --pubkey (see --help)");
  auto public_key = load_public_key_base64(*parsed->value("pubkey"));
  if (!public_key) return report_failure(public_key.error().message);
  DownloadOptions options{parsed->value("cacert")};

  const std::string& source = parsed->positionals().front();
  auto text = is_url(source) ? download(source, options) : read_file(source);
  if (!text) return report_failure(is_url(source) ? text.error().message : "cannot read the manifest " + text.error().message);
  auto value = updater::parse_json_text(*text);
  if (!value) return report_failure("the manifest is not JSON: " + value.error().message);
  auto release = updater::RemoteRelease::from_json(*value);
  if (!release) return report_failure("the manifest cannot be read: " + release.error().message());

  const std::string version = release->version.to_string();
  std::printf("manifest %s: version %s%s\n", source.c_str(), version.c_str(),
              release->pub_date ? (", published " + release->pub_date->to_string()).c_str() : "");

  std::vector<std::pair<std::string, updater::ReleaseManifestPlatform>> entries;
  if (const auto* flat = std::get_if<updater::ReleaseManifestPlatform>(&release->data)) {
    entries.emplace_back("every platform", *flat);
  } else {
    for (const auto& [key, entry] : std::get<updater::StaticPlatforms>(release->data)) entries.emplace_back(key, entry);
  }
  if (entries.empty()) std::printf("the manifest lists no platform\n");

  std::optional<fs::path> archive_dir;
  if (auto dir = parsed->value("archive-dir")) archive_dir = *dir;
  ArchiveSource archives(archive_dir, options);
  bool all_good = !entries.empty();
  for (const auto& [key, entry] : entries) {
    const Result<std::string>& archive = archives.fetch(entry.url);
    if (!archive) {
      std::printf("%s: %s not available: %s\n", key.c_str(), version.c_str(), archive.error().message.c_str());
      all_good = false;
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(archive->data());
    auto verified = updater::verify_signature({bytes, archive->size()}, entry.signature, *public_key);
    if (verified) {
      std::printf("%s: %s verified, would be offered to versions below %s\n", key.c_str(), version.c_str(),
                  version.c_str());
    } else {
      std::printf("%s: %s rejected: %s\n", key.c_str(), version.c_str(), verified.error().message().c_str());
      all_good = false;
    }
  }

  // What the shipped application (darwin, aarch64, an .app bundle) picks from this manifest.
  auto choice = updater::get_urls(*release, std::nullopt, "darwin", "aarch64", updater::BundleKind::Unknown);
  if (choice) {
    std::printf("darwin-aarch64 application: would download %s\n", choice->url.href().c_str());
  } else {
    std::printf("darwin-aarch64 application: %s\n", choice.error().message().c_str());
    all_good = false;
  }
  return all_good ? 0 : 1;
}

}  // namespace varlo::release
