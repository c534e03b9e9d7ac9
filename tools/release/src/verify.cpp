/*
 * Checks a release manifest the way a darwin-aarch64 application would see it and prints one line
 * per platform entry plus the entry that application would pick. run_verify parses the options and
 * gets the manifest text, either from a file or from fetch_manifest, which runs a real updater
 * release check as a MakerApp. It then reads the text with the updater's reader and hands each
 * entry to one ArchiveSource. ArchiveSource either downloads and verifies the archive through
 * updater::Update, or finds it under the --archive-dir folders, caching by URL, and verifies the
 * bytes itself. The exit code is 0 only when every entry verifies and get_urls finds the
 * application's entry.
 */
#include <cstdio>
#include <map>
#include <memory>
#include <variant>

#include "commands.h"
#include "files.h"
#include "keys.h"
#include "options.h"
#include "progress.h"
#include "varlo/base64.h"
#include "varlo/minisign.h"
#include "varlo/updater/manifest.h"
#include "varlo/updater/signature.h"
#include "varlo/updater/updater.h"

namespace varlo::release {
namespace fs = std::filesystem;
namespace {

constexpr const char* verify_help = R"(usage: varlo-release verify MANIFEST_OR_URL --pubkey KEY [--archive-dir DIR ...] [--cacert FILE]

Reads the release manifest (a file, or fetches it from an https URL as the application's
release check does) with the updater's own reader, fetches each archive it names with the
updater's own HTTP client (same TLS, redirect and size rules) and checks its signature with the
updater's own verifier, and reports per platform what an installed application would do, then
which entry the shipped darwin-aarch64 application would choose. Exits with 0 only when every
entry verifies and the application finds its entry.

options:
  --pubkey KEY       the public key the application is built with: its base64 form, the
                     one-line key minisign prints (RW...), or the path of the .pub file or of
                     the .pub.b64 file
  --archive-dir DIR  read the archives from DIR instead of downloading them, to check a release
                     before uploading it; repeatable. An archive is found by its URL's path:
                     the file whose path below a DIR matches the longest end of that path
                     (DIR/NAME.tar.gz for a flat folder, DIR/intel/NAME.tar.gz for .../intel/NAME.tar.gz)
  --cacert FILE      trust the certificate authorities in FILE instead of the system's (for a
                     test server)
  --version          show the tool's version
  -h, --help         show this text
)";

bool is_url(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

// The value of one hexadecimal digit in either case, or -1 so that callers can test for a
// non-digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and keeps any other character, including a '%' not followed by two hex
// digits, as it is: "a%20b" gives "a b" and "50%zz" stays "50%zz". A decoded byte may be '/' or
// NUL, which find_local then refuses.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The request settings of the updater, with the test authority when one is given.
updater::RequestSettings request_settings(const std::optional<std::string>& cacert) {
  // Default settings unless a CA file is given; the customizer is held through a shared pointer,
  // so copies of the settings share it.
  updater::RequestSettings settings;
  if (cacert) {
    const fs::path ca = *cacert;
    settings.client_customizer = std::make_shared<const updater::ClientCustomizer>(
        [ca](updater::ClientBuilder& builder) -> updater::ClientBuilder& { return builder.ca_file(ca); });
  }
  return settings;
}

// What the updater needs of an application, for a release check made on the maker's machine:
// a darwin-aarch64 .app at version 0.0.0, so that every release counts as newer.
class MakerApp final : public updater::AppHandle {
 public:
  [[nodiscard]] std::string product_name() const override { return "Varlo"; }
  // Version 0.0.0 is below any release version, so any release the manifest names counts as newer.
  [[nodiscard]] SemVer product_version() const override { return *SemVer::parse("0.0.0"); }
  [[nodiscard]] std::vector<std::string> recorded_args() const override { return {}; }
  [[nodiscard]] varlo::Result<fs::path, IoError> executable_path() const override {
    // A fixed bundle path that is only reported to the updater.
    return fs::path("/Applications/Varlo.app/Contents/MacOS/varlo");  // never installed into
  }
  [[nodiscard]] updater::MainThreadRunner main_thread_runner() const override {
    return [](std::function<void()>) { return false; };
  }
  [[nodiscard]] updater::BundleKind bundle_kind() const override { return updater::BundleKind::Unknown; }
  void cleanup_before_exit() override {}
  // Null, as for an application whose "updater" plug-in was not initialised.
  [[nodiscard]] std::shared_ptr<const updater::UpdaterState> updater_state() const override { return nullptr; }
};

// Fetches the manifest the way the application's release check does.
Result<std::string> fetch_manifest(const std::string& address, const std::string& public_key,
                                   const std::optional<std::string>& cacert) {
  // Url::parse reports its error as a plain message, while the updater calls below report theirs
  // through message().
  auto url = Url::parse(address);
  if (!url) return fail("the manifest address " + address + " is not a URL: " + url.error().message);
  updater::UpdaterConfig config;
  config.endpoints = {*url};
  config.pubkey = public_key;
  if (auto endpoints = updater::validate_endpoints(config.endpoints); !endpoints)
    return fail("cannot fetch the manifest " + address + ": " + endpoints.error().message());
  // The shipped application looks for darwin-aarch64-app, then darwin-aarch64; the updater
  // built here runs on another platform, so the keys are asked for as target overrides.
  const std::vector<std::string> targets = {"darwin-aarch64-app", "darwin-aarch64"};
  for (const std::string& target : targets) {
    updater::UpdaterBuilder builder(std::make_shared<MakerApp>(), config);
    // Accepts every release, so a check that finds a release never reports "no update" because of
    // its version.
    builder.version_comparator([](const SemVer&, const updater::RemoteRelease&) { return true; });
    builder.target(target);
    if (cacert) {
      const fs::path ca = *cacert;
      builder.configure_client([ca](updater::ClientBuilder& b) -> updater::ClientBuilder& { return b.ca_file(ca); });
    }
    auto built = builder.build();
    if (!built) return fail("cannot fetch the manifest " + address + ": " + built.error().message());
    auto checked = built->check();
    // The manifest has no key for this target, so the next, more general key is tried; any other
    // failure ends the search.
    if (!checked && checked.error().kind() == updater::ErrorKind::PlatformMissing) continue;
    if (!checked) return fail("the darwin-aarch64 application's release check fails: " + checked.error().message());
    if (!*checked) return fail("the darwin-aarch64 application's release check finds no update (status 204)");
    // The release check's JSON is written back to text, which run_verify then parses again just as
    // it parses a manifest read from a file.
    return (*checked)->raw_json.dump();
  }
  return fail("the darwin-aarch64 application's release check fails: the manifest " + address +
              " has no entry for darwin-aarch64-app or darwin-aarch64");
}

// "ABCD…" key ids of a signature (base64 of the file) and of a public key (base64 of the file).
std::string key_ids(const std::string& signature_base64, const std::string& public_key_base64) {
  // "?" stays whenever the signature or key cannot be decoded, so the message is still built.
  std::string signed_with = "?";
  std::string expected = "?";
  if (auto text = base64::decode(signature_base64)) {
    if (auto signature = minisign::read_signature_file(*text)) signed_with = minisign::key_id_hex(signature->key_id);
  }
  if (auto key = minisign::read_public_key_file_base64(public_key_base64)) expected = minisign::key_id_hex(key->key_id);
  return " (signed with key id " + signed_with + ", the public key has key id " + expected + ")";
}

// Gets each entry's archive, downloaded when no folders are given and otherwise read from the
// folders, and checks its signature against one public key.
class ArchiveSource {
 public:
  ArchiveSource(std::vector<fs::path> dirs, std::optional<std::string> cacert, std::string public_key)
      : dirs_(std::move(dirs)), cacert_(std::move(cacert)), public_key_(std::move(public_key)) {}

  // "verified", or why not; `available` is false when the archive could not be had at all.
  Result<void> check(const updater::ReleaseManifestPlatform& entry, const std::string& version, bool& available) {
    // Starts true; only an archive that cannot be had at all sets it to false.
    available = true;
    Result<void> verdict;
    if (dirs_.empty()) {
      verdict = download_and_verify(entry, version, available);
    } else {
      // A reference into cache_, so each URL is looked up and read only once even when several
      // entries share it.
      auto& bytes = local(entry.url);
      if (!bytes) {
        available = false;
        return tl::unexpected(bytes.error());
      }
      auto verified = updater::verify_signature(
          {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, entry.signature, public_key_);
      if (!verified) verdict = fail(verified.error().message());
      else if (!*verified) verdict = fail("The signature verification failed");
    }
    // This exact updater message gets both key ids appended, which shows a wrong --pubkey at a
    // glance.
    if (!verdict && verdict.error().message == "The signature was created with a different key than the one provided")
      verdict = fail(verdict.error().message + key_ids(entry.signature, public_key_));
    return verdict;
  }

 private:
  Result<void> download_and_verify(const updater::ReleaseManifestPlatform& entry, const std::string& version,
                                   bool& available) {
    // An update from 0.0.0 to the manifest's version, built from the entry, so that download()
    // fetches and checks it as the application would.
    updater::Update update{.current_version = "0.0.0",
                           .version = version,
                           .date = std::nullopt,
                           .body = std::nullopt,
                           .raw_json = {},
                           .target = "darwin",
                           .download_url = entry.url,
                           .signature = entry.signature,
                           .request = request_settings(cacert_),
                           .config = {},
                           .extract_path = {},
                           .main_thread_runner = {},
                           .on_before_exit = {},
                           .current_exe_args = {},
                           .installer_arguments = {},
                           .product_name = "Varlo"};
    update.config.pubkey = public_key_;
    // The total is unknown until the download reports it through the callback.
    Progress progress("downloading " + entry.url.href(), std::nullopt);
    auto bytes = update.download([&](std::size_t chunk, std::optional<std::uint64_t> total) {
      progress.set_total(total);
      progress.advance(chunk);
    });
    // Ends the progress line before the caller prints the verdict on its own line.
    progress.done();
    if (!bytes) {
      const auto kind = bytes.error().kind();
      // Only a signature error means the bytes arrived; a transfer or HTTP failure means the
      // archive was not available.
      available = kind == updater::ErrorKind::SignatureInvalid || kind == updater::ErrorKind::SignatureBase64 ||
                  kind == updater::ErrorKind::SignatureText;
      return fail(bytes.error().message());
    }
    return {};
  }

  // The archive for a URL among the folders: the file matching the longest end of its path.
  const Result<std::string>& local(const Url& url) {
    // std::map keeps references to its elements valid across later insertions, so returning one
    // here is sound.
    auto it = cache_.find(url.href());
    if (it != cache_.end()) return it->second;
    return cache_.emplace(url.href(), find_local(url)).first->second;
  }

  // Splits the URL path after its leading '/' into decoded segments: "/v1/intel/Varlo.tar.gz"
  // gives v1, intel, Varlo.tar.gz. A path ending in '/' yields an empty last segment and is
  // refused as naming no file.
  Result<std::string> find_local(const Url& url) {
    std::vector<std::string> segments;
    const std::string_view path = url.pathname();
    for (std::size_t at = 1; at <= path.size();) {
      const std::size_t end = std::min(path.find('/', at), path.size());
      segments.push_back(percent_decode(path.substr(at, end - at)));
      at = end + 1;
    }
    if (segments.empty() || segments.back().empty()) return fail("the URL " + url.href() + " names no file");
    for (const std::string& segment : segments) {
      // Keeps every tail below its folder: no segment may climb out, be the current folder, or
      // split or end a path after decoding.
      if (segment == "." || segment == ".." || segment.find('/') != std::string::npos || segment.find('\0') != std::string::npos)
        return fail("the URL " + url.href() + " has a path that cannot name a local file");
    }
    // Longest tail first: for the example above, DIR/v1/intel/Varlo.tar.gz, then
    // DIR/intel/Varlo.tar.gz, then DIR/Varlo.tar.gz. The first length that matches anywhere
    // decides.
    for (std::size_t take = segments.size(); take >= 1; --take) {
      fs::path tail;
      for (std::size_t i = segments.size() - take; i < segments.size(); ++i) tail /= segments[i];
      std::vector<fs::path> found;
      for (const fs::path& dir : dirs_) {
        std::error_code ec;
        if (fs::is_regular_file(dir / tail, ec)) found.push_back(dir / tail);
      }
      // Two folders matching at the same length is an error rather than a guess.
      if (found.size() > 1) {
        return fail("both " + found[0].string() + " and " + found[1].string() + " match " + url.href() +
                    "; lay the folders out like the URL paths so that only one does");
      }
      if (found.size() == 1) {
        auto data = read_file(found.front());
        if (!data) return fail("cannot read " + data.error().message);
        return data;
      }
    }
    return fail("no --archive-dir holds " + segments.back() + " (for " + url.href() + ")");
  }

  std::vector<fs::path> dirs_;
  std::optional<std::string> cacert_;
  std::string public_key_;
  // Results by URL text, failures included, so a missing file is reported the same way for every
  // entry naming it.
  std::map<std::string, Result<std::string>> cache_;
};

}  // namespace

int run_verify(const std::vector<std::string>& args) {
  // The option names with flags for whether each takes a value; archive-dir is read below with
  // values(), so each occurrence is kept.
  auto parsed = ParsedArgs::parse(
      args, {{"pubkey", true}, {"archive-dir", true, true}, {"cacert", true}, {"version", false}, {"help", false}});
  if (!parsed) return report_failure(parsed.error().message);
  if (parsed->flag("help")) {
    std::fputs(verify_help, stdout);
    return 0;
  }
  if (parsed->flag("version")) return print_tool_version();
  if (parsed->positionals().size() != 1) return report_failure("verify needs exactly one MANIFEST_OR_URL (see --help)");
  if (!parsed->value("pubkey")) return report_failure("verify needs --pubkey (see --help)");
  auto public_key = load_public_key_base64(*parsed->value("pubkey"));
  if (!public_key) return report_failure(public_key.error().message);
  const std::optional<std::string> cacert = parsed->value("cacert");
  std::vector<fs::path> archive_dirs;
  for (const std::string& dir : parsed->values("archive-dir")) {
    std::error_code ec;
    // Every folder is checked before any network work, so a mistyped folder fails at once.
    if (!fs::is_directory(dir, ec)) return report_failure("the archive folder " + dir + " is not a folder");
    archive_dirs.emplace_back(dir);
  }

  const std::string& source = parsed->positionals().front();
  auto text = is_url(source) ? fetch_manifest(source, *public_key, cacert) : read_file(source);
  // fetch_manifest's messages are already complete sentences; a file error gets the "cannot read"
  // prefix.
  if (!text) return report_failure(is_url(source) ? text.error().message : "cannot read the manifest " + text.error().message);
  auto value = updater::parse_json_text(*text);
  if (!value) return report_failure("the manifest is not JSON: " + value.error().message);
  auto release = updater::RemoteRelease::from_json(*value);
  if (!release) return report_failure("the manifest cannot be read: " + release.error().message());

  const std::string version = release->version.to_string();
  // The temporary string built for the date lives until the end of this statement, so its c_str()
  // is valid while printf runs.
  std::printf("manifest %s: version %s%s\n", source.c_str(), version.c_str(),
              release->pub_date ? (", published " + release->pub_date->to_string()).c_str() : "");

  std::vector<std::pair<std::string, updater::ReleaseManifestPlatform>> entries;
  // A manifest with a single entry for every platform is shown as one row; otherwise each platform
  // key is its own row.
  if (const auto* flat = std::get_if<updater::ReleaseManifestPlatform>(&release->data)) {
    entries.emplace_back("every platform", *flat);
  } else {
    for (const auto& [key, entry] : std::get<updater::StaticPlatforms>(release->data)) entries.emplace_back(key, entry);
  }
  if (entries.empty()) std::printf("the manifest lists no platform\n");

  ArchiveSource archives(archive_dirs, cacert, *public_key);
  // An empty manifest starts as a failure, so it never exits with 0.
  bool all_good = !entries.empty();
  for (const auto& [key, entry] : entries) {
    bool available = true;
    // Reset for each entry because check sets it through the reference.
    auto verdict = archives.check(entry, version, available);
    if (verdict) {
      std::printf("%s: %s verified, would be offered to versions below %s\n", key.c_str(), version.c_str(),
                  version.c_str());
    } else {
      std::printf("%s: %s %s: %s\n", key.c_str(), version.c_str(), available ? "rejected" : "not available",
                  verdict.error().message.c_str());
      all_good = false;
    }
  }

  // What the shipped application (darwin, aarch64, an .app bundle) picks from this manifest.
  auto choice = updater::get_urls(*release, std::nullopt, "darwin", "aarch64", updater::BundleKind::Unknown);
  // Asks which entry an aarch64 darwin application would pick, with no target override and the
  // bundle kind Unknown, as MakerApp reports it.
  if (choice) {
    std::printf("darwin-aarch64 application: would download %s\n", choice->url.href().c_str());
  } else {
    std::printf("darwin-aarch64 application: %s\n", choice.error().message().c_str());
    all_good = false;
  }
  // 1 when any entry failed, none was listed, or the application finds no entry.
  return all_good ? 0 : 1;
}

}  // namespace varlo::release
