/*
 * Runs the pack command: it parses the options and checks every input that needs no secret
 * (bundle, version, platform keys, folders, a trial manifest merge). Only then does it load the
 * secret key and compare it with the key ids already in the manifest. The reproducible archive is
 * written to a PendingFile and mapped back; its BLAKE2b-512 digest is signed, and the signature is
 * base64-encoded into a second, real manifest merge. That manifest is read back by check_manifest.
 * The archive, signature and manifest PendingFiles reach commit_all together, and only after that
 * self-check has passed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "archive_writer.h"
#include "bundle_check.h"
#include "commands.h"
#include "files.h"
#include "keys.h"
#include "manifest_file.h"
#include "options.h"
#include "progress.h"
#include "varlo/base64.h"
#include "varlo/minisign.h"

namespace varlo::release {
namespace fs = std::filesystem;
namespace {

// Printed verbatim for --help or -h; its option list has to stay in step with the specs that
// run_pack passes to ParsedArgs::parse.
constexpr const char* pack_help = R"(usage: varlo-release pack BUNDLE --url-base URL --key FILE [--version V]
                         [--platform KEY ...] [--notes FILE] [--out-dir DIR] [--manifest FILE]
                         [--replace] [--allow-downgrade] [--drop-platforms] [--rotate-key]

Packs the application bundle BUNDLE (NAME.app, for example build/Varlo.app) into
NAME-V-PLATFORM.tar.gz (PLATFORM is the first --platform key), signs it with the minisign
secret key into NAME-V-PLATFORM.tar.gz.sig, and writes the release manifest that names the
archive at URL/NAME-V-PLATFORM.tar.gz for each platform. Archives of several platforms can
thus share one folder and one URL base; packing the next platform of the same version adds it
to the manifest.

Before the password is asked, the bundle is checked (Contents/Info.plist readable, its
CFBundleExecutable an executable file in Contents/MacOS, its CFBundleShortVersionString the
version, no link leading out of the bundle) and so are the options, the folders and the
existing manifest. After it, the key must be the one that signed the manifest's entries.

The archive is reproducible: sorted entries, owner 0, no extended attributes, and with
SOURCE_DATE_EPOCH set no time is later than it (the signature's time is then that too). The
signature's trusted comment reads timestamp:T, file:NAME, version:V and size:BYTES. Before
anything appears under its final name, the manifest is read back with the updater's reader
and the signature checked with its verifier.

options:
  --version V        the release's version (SemVer, e.g. 1.3.0); it must equal the bundle's
                     CFBundleShortVersionString, which is used when --version is left out
  --url-base URL     the https address the archive will be published under
  --key FILE         the minisign secret key (its password is read from the terminal, or as
                     the first line of standard input when that is not a terminal)
  --platform KEY     platform key the archive serves, repeatable (default: darwin-aarch64):
                     os-arch or os-arch-kind, os darwin, linux or windows, arch aarch64,
                     x86_64, i686 or armv7, kind app, deb, rpm, appimage, msi or nsis
  --notes FILE       release notes (UTF-8 text) for the manifest
  --out-dir DIR      where to write the archive and signature (default: the current folder);
                     made when missing
  --manifest FILE    the manifest to write or merge into (default: DIR/latest-OS.json, OS taken
                     from the first platform key, e.g. latest-darwin.json)
  --replace          replace an existing archive or signature, or a manifest that cannot be read
  --allow-downgrade  publish a version that is not newer than the manifest's
  --drop-platforms   let the manifest stop listing platforms it lists now
  --rotate-key       sign with a key other than the one that signed the manifest's entries
                     (only for applications already built with the new key)
  -h, --help         show this text
)";

// An unset or empty SOURCE_DATE_EPOCH means no fixed time. Any other value must be a whole
// non-negative decimal with nothing after it. "1700000000" passes, while "-1" (negative), "17e8"
// (the parse stops at "e") and "12 " (trailing space) all fail, as does a number too large for
// int64.
Result<std::optional<std::int64_t>> source_date_epoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (!text || !*text) return std::optional<std::int64_t>{};
  const std::string_view s(text);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size() || value < 0)
    return fail("SOURCE_DATE_EPOCH=\"" + std::string(s) + "\" is not a number of seconds since 1970");
  return std::optional<std::int64_t>(value);
}

// Catches C0 control bytes and DEL only; bytes of 0x80 and above, as in UTF-8 names, pass.
bool has_control_characters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// UTF-8 validity is tested by letting nlohmann::json serialize the string, since dump() throws on
// invalid UTF-8 by default; the serialized text itself is thrown away.
Result<std::string> utf8_text(const std::string& text, const std::string& what) {
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return fail(what + " is not UTF-8 text");
  }
  return text;
}

// A manifest that does not exist (ENOENT) gives nullopt, which the merge treats as a fresh start.
// Any other stat failure, such as a refused permission, is an error and is not taken to mean
// absent.
Result<std::optional<std::string>> read_existing(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail("cannot read the manifest " + describe_errno(path, errno));
  }
  auto text = read_file(path);
  if (!text) return fail("cannot read the manifest " + text.error().message);
  return std::optional<std::string>(std::move(*text));
}

// Everything gather() settles before the password is asked; run_pack uses these fields afterwards
// without checking them again.
struct Inputs {
  SemVer version;
  fs::path bundle{};
  std::string bundle_name{};
  std::string archive_name{};
  std::vector<std::string> platforms{};
  std::optional<std::string> notes{};
  fs::path out_dir{};
  fs::path manifest_path{};
  std::string url{};
  fs::path key_path{};
  std::optional<std::int64_t> epoch{};
  MergeRules rules{};
  bool rotate_key = false;
  // Set when out_dir does not exist yet; the mkdir waits until after the key has been loaded and
  // checked.
  bool create_out_dir = false;
};

// A folder the run will create files in: it must exist and be writable.
Result<void> check_writable_folder(const fs::path& dir, const std::string& what) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail("the " + what + " " + describe_errno(dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail("the " + what + " " + dir.string() + " is not a folder");
  // W_OK alone is not enough: creating a file inside a folder also needs search (X_OK) permission
  // on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return fail("the " + what + " " + describe_errno(dir, errno));
  return {};
}

Result<SemVer> parse_version(const std::string& text, const std::string& where) {
  auto version = SemVer::parse(text);
  if (version) return *version;
  // A leading "v", as in "v1.3.0", only adds a hint to the error; the text is never stripped and
  // retried.
  std::string hint = text.starts_with("v") ? " (write it without the leading \"v\")" : "";
  return fail(where + " \"" + text + "\" is not a SemVer version: " + version.error().message + hint);
}

Result<Inputs> gather(const ParsedArgs& args) {
  // --force is still declared in the specs so that it reaches this point and is refused with its
  // three replacements named, instead of being reported as unknown.
  if (args.flag("force")) {
    return fail("--force is split in three: --replace (replace existing files), --allow-downgrade (publish a "
                "version that is not newer) and --drop-platforms (let the manifest stop listing platforms)");
  }
  if (args.positionals().size() != 1) return fail("pack needs exactly one BUNDLE directory (see --help)");
  for (const char* required : {"url-base", "key"}) {
    if (!args.value(required)) return fail(std::string("pack needs --") + required + " (see --help)");
  }
  // A placeholder: both branches of the version check below overwrite it.
  Inputs in{.version = *SemVer::parse("0.0.0")};
  in.rules = {.replace = args.flag("replace"),
              .allow_downgrade = args.flag("allow-downgrade"),
              .drop_platforms = args.flag("drop-platforms")};
  in.rotate_key = args.flag("rotate-key");
  in.key_path = *args.value("key");

  std::optional<SemVer> given_version;
  if (auto text = args.value("version")) {
    auto version = parse_version(*text, "the version");
    if (!version) return tl::unexpected(version.error());
    given_version = *version;
  }

  // Every key is checked before duplicates are dropped, and first appearance sets the order.
  // ["linux-x86_64", "darwin-aarch64", "linux-x86_64"] becomes two keys with linux-x86_64 first,
  // and that first key names the archive and the default manifest.
  in.platforms = args.values("platform");
  if (in.platforms.empty()) in.platforms.push_back("darwin-aarch64");
  std::vector<std::string> unique;
  for (const std::string& key : in.platforms) {
    if (auto checked = check_platform_key(key); !checked) return tl::unexpected(checked.error());
    if (std::find(unique.begin(), unique.end(), key) == unique.end()) unique.push_back(key);
  }
  in.platforms = unique;

  auto epoch = source_date_epoch();
  if (!epoch) return tl::unexpected(epoch.error());
  in.epoch = *epoch;

  std::string bundle_text = args.positionals().front();
  while (bundle_text.size() > 1 && bundle_text.back() == '/') bundle_text.pop_back();
  in.bundle = bundle_text;
  struct stat st {};
  if (::stat(in.bundle.c_str(), &st) != 0) return fail("the bundle " + describe_errno(in.bundle, errno));
  if (!S_ISDIR(st.st_mode)) return fail("the bundle " + in.bundle.string() + " is not a directory");
  in.bundle_name = in.bundle.filename().string();
  // Paths such as "." or ".." give no usable name, so the name of the resolved folder is used
  // instead.
  if (in.bundle_name.empty() || in.bundle_name == "." || in.bundle_name == "..") {
    std::error_code ec;
    in.bundle_name = fs::canonical(in.bundle, ec).filename().string();
    if (ec || in.bundle_name.empty()) return fail("cannot name the bundle " + in.bundle.string());
  }
  if (has_control_characters(in.bundle_name))
    return fail("the bundle's name holds control characters; rename it first");
  auto facts = check_bundle(in.bundle, in.bundle_name);
  if (!facts) return tl::unexpected(facts.error());
  if (given_version) {
    // The comparison is textual, against to_string() of the given version, so the plist must hold
    // exactly the same spelling.
    if (facts->short_version != given_version->to_string()) {
      return fail("the bundle's CFBundleShortVersionString is \"" + facts->short_version + "\" but --version is " +
                  given_version->to_string() + "; installed copies would go on reporting " + facts->short_version +
                  " and be offered the release at every start: build the bundle with the release's version");
    }
    in.version = *given_version;
  } else {
    auto version = parse_version(facts->short_version, "the bundle's CFBundleShortVersionString");
    if (!version) return tl::unexpected(version.error());
    in.version = *version;
  }
  // The last four characters, the ".app" of NAME.app, are dropped. "Varlo.app" with version 1.3.0
  // and platform darwin-aarch64 gives "Varlo-1.3.0-darwin-aarch64.tar.gz".
  const std::string stem = in.bundle_name.substr(0, in.bundle_name.size() - 4);
  in.archive_name = stem + "-" + in.version.to_string() + "-" + in.platforms.front() + ".tar.gz";

  in.out_dir = args.value("out-dir").value_or(".");
  // A missing output folder is made (after the password) when its parent folder can take it.
  if (::stat(in.out_dir.c_str(), &st) != 0 && errno == ENOENT) {
    // A plain name like "dist" has no parent path, so the current folder must be writable. For
    // "a/b/c" with b missing, the check of "a/b" fails.
    const fs::path parent = in.out_dir.has_parent_path() ? in.out_dir.parent_path() : fs::path(".");
    if (auto ok = check_writable_folder(parent, "output folder's parent"); !ok) return tl::unexpected(ok.error());
    in.create_out_dir = true;
  } else if (auto ok = check_writable_folder(in.out_dir, "output folder"); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto manifest = args.value("manifest")) {
    in.manifest_path = *manifest;
    const fs::path parent = in.manifest_path.has_parent_path() ? in.manifest_path.parent_path() : fs::path(".");
    if (auto ok = check_writable_folder(parent, "manifest's folder"); !ok) return tl::unexpected(ok.error());
  } else {
    const std::string& first = in.platforms.front();
    // The OS part is the first key up to its first dash. With first key "linux-x86_64-deb" this
    // gives out_dir/latest-linux.json.
    in.manifest_path = in.out_dir / ("latest-" + first.substr(0, first.find('-')) + ".json");
  }

  // The URL is built from the final archive name, so it must follow the version and first-platform
  // choices above.
  auto url = archive_url(*args.value("url-base"), in.archive_name);
  if (!url) return tl::unexpected(url.error());
  in.url = *url;

  if (auto notes_path = args.value("notes")) {
    auto notes = read_file(*notes_path);
    if (!notes) return fail("cannot read the notes " + notes.error().message);
    auto text = utf8_text(*notes, "the notes file " + *notes_path);
    if (!text) return tl::unexpected(text.error());
    in.notes = std::move(*text);
  }
  return in;
}

// The secret key must be the one that signed what the manifest already lists: installed copies
// hold that key's public half and would refuse everything else.
Result<void> check_same_key(const std::optional<std::string>& existing, const minisign::SecretKey& key,
                            const fs::path& manifest_path) {
  if (!existing) return {};
  const std::string ours = minisign::key_id_hex(key.key_id());
  for (const auto& [platform, id] : signature_key_ids(*existing)) {
    if (id != ours) {
      return fail("the secret key has key id " + ours + ", but the entry for " + platform + " in " +
                  manifest_path.string() + " was signed with key id " + id +
                  "; installed copies accept only that key. Use the key with id " + id +
                  ", or --rotate-key if the application is already built with the new key");
    }
  }
  return {};
}

Result<std::string> sign_archive(std::span<const std::uint8_t> archive, const minisign::SecretKey& key,
                                 const std::string& trusted_comment) {
  minisign::Blake2b512 hash;
  Progress progress("hashing", archive.size());
  constexpr std::size_t chunk = 1 << 20;
  for (std::size_t at = 0; at < archive.size(); at += chunk) {
    const auto part = archive.subspan(at, std::min(chunk, archive.size() - at));
    hash.update(part);
    progress.advance(part.size());
  }
  progress.done();
  minisign::SignOptions options;
  options.untrusted_comment = "signature from varlo-release secret key";
  options.trusted_comment = trusted_comment;
  auto signature = minisign::sign_digest(hash.finish(), key, options);
  if (!signature) return fail("cannot sign the archive: " + signature.error().message);
  return minisign::write_signature_file(*signature);
}

}  // namespace

int run_pack(const std::vector<std::string>& args) {
  // Each spec reads {name, takes_value, repeatable}; only --platform may repeat.
  auto parsed = ParsedArgs::parse(args, {{"version", true},
                                         {"url-base", true},
                                         {"key", true},
                                         {"platform", true, true},
                                         {"notes", true},
                                         {"out-dir", true},
                                         {"manifest", true},
                                         {"replace", false},
                                         {"allow-downgrade", false},
                                         {"drop-platforms", false},
                                         {"rotate-key", false},
                                         {"force", false},
                                         {"help", false}});
  if (!parsed) return report_failure(parsed.error().message);
  if (parsed->flag("help")) {
    std::fputs(pack_help, stdout);
    return 0;
  }
  // Everything that needs no secret is checked before the password is asked.
  auto in = gather(*parsed);
  if (!in) return report_failure(in.error().message);

  const fs::path archive_path = in->out_dir / in->archive_name;
  const fs::path signature_path = in->out_dir / (in->archive_name + ".sig");
  // Done before the password, with the --replace rule, so an existing archive or signature stops
  // the run without asking for anything.
  for (const auto& path : {archive_path, signature_path}) {
    if (auto absent = check_absent(path, in->rules.replace); !absent) return report_failure(absent.error().message);
  }
  auto existing = read_existing(in->manifest_path);
  if (!existing) return report_failure(existing.error().message);

  // With SOURCE_DATE_EPOCH, pub_date and the signature's timestamp both use the epoch, so reruns
  // give the same text; otherwise the current time is used.
  const std::int64_t now = in->epoch ? *in->epoch : static_cast<std::int64_t>(std::time(nullptr));
  Publication publication{.version = in->version,
                          .notes = in->notes,
                          .pub_date = rfc3339_utc(now),
                          .platforms = in->platforms,
                          .url = in->url,
                          .signature = {}};
  // A trial merge with an empty signature. It brings downgrade, dropped-platform and
  // unreadable-manifest refusals out before the password is asked. Its result is thrown away, and
  // the merge is done again once the signature exists.
  if (auto early = merge_manifest(*existing, publication, in->rules); !early)
    return report_failure(early.error().message);
  auto entries = list_bundle(in->bundle, in->bundle_name, in->epoch);
  if (!entries) return report_failure(entries.error().message);
  if (auto links = check_links_stay_inside(*entries); !links) return report_failure(links.error().message);

  auto key = load_secret_key(in->key_path);
  if (!key) return report_failure(key.error().message);
  // Skipped with --rotate-key. Otherwise every signature already in the manifest must carry this
  // key's id.
  if (!in->rotate_key) {
    if (auto same = check_same_key(*existing, *key, in->manifest_path); !same)
      return report_failure(same.error().message);
  }

  // EEXIST is tolerated in case the folder was created after gather() found it missing.
  if (in->create_out_dir && ::mkdir(in->out_dir.c_str(), 0755) != 0 && errno != EEXIST)
    return report_failure("cannot create the output folder " + describe_errno(in->out_dir, errno));
  auto archive_file = PendingFile::create(archive_path, 0644);
  if (!archive_file) return report_failure(archive_file.error().message);
  if (auto written = write_bundle_archive(*entries, archive_file->fd()); !written)
    return report_failure(written.error().message);
  if (auto finished = archive_file->finish(); !finished) return report_failure(finished.error().message);
  // The size, the signature and the self-check all use the bytes mapped back from the temporary
  // archive file.
  auto archive = MappedFile::open(archive_file->temp_path());
  if (!archive) return report_failure(archive.error().message);

  // The fields are joined by tabs: timestamp:T, file:NAME, version:V, size:BYTES, with T being the
  // same `now` as pub_date.
  const std::string trusted_comment = "timestamp:" + std::to_string(now) + "\tfile:" + in->archive_name +
                                      "\tversion:" + in->version.to_string() +
                                      "\tsize:" + std::to_string(archive->bytes().size());
  auto signature_text = sign_archive(archive->bytes(), *key, trusted_comment);
  if (!signature_text) return report_failure(signature_text.error().message);
  auto signature_file = PendingFile::create(signature_path, 0644);
  if (!signature_file) return report_failure(signature_file.error().message);
  if (auto written = signature_file->write(*signature_text); !written) return report_failure(written.error().message);

  // The manifest carries the whole signature file text, base64-encoded, not just the raw signature
  // bytes.
  publication.signature = base64::encode(*signature_text);
  auto merged = merge_manifest(*existing, publication, in->rules);
  if (!merged) return report_failure(merged.error().message);
  std::string manifest_text;
  try {
    // dump throws on strings that are not UTF-8. The notes were checked in gather(), so the
    // message puts this down to text kept from the existing manifest.
    manifest_text = merged->manifest.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return report_failure("cannot write the manifest: the existing manifest holds text that is not UTF-8");
  }
  const std::string public_key = minisign::public_key_file_base64(key->public_key());
  // The self-check runs on the exact text about to be written, with the public half of the key
  // that signed.
  if (auto checked = check_manifest(manifest_text, publication, archive->bytes(), public_key); !checked)
    return report_failure("self-check failed, nothing was written: " + checked.error().message);
  auto manifest_file = PendingFile::create(in->manifest_path, 0644);
  if (!manifest_file) return report_failure(manifest_file.error().message);
  if (auto written = manifest_file->write(manifest_text); !written) return report_failure(written.error().message);

  const bool replace = in->rules.replace;
  // Archive and signature replace existing files only with --replace. The manifest is always
  // allowed to replace its old version, since merging into it is how it grows.
  auto committed = commit_all({{&*archive_file, replace}, {&*signature_file, replace}, {&*manifest_file, true}});
  if (!committed) return report_failure(committed.error().message);

  // Notices and dropped platforms are printed only after the commit succeeded, so they describe
  // what was actually published.
  for (const std::string& notice : merged->notices) std::fprintf(stderr, "varlo-release: note: %s\n", notice.c_str());
  if (!merged->dropped_platforms.empty()) {
    std::string list;
    for (const std::string& key_name : merged->dropped_platforms) list += (list.empty() ? "" : ", ") + key_name;
    std::fprintf(stderr, "varlo-release: note: the manifest no longer lists %s (they had version %s)\n", list.c_str(),
                 merged->previous_version->c_str());
  }
  std::string platforms;
  for (const std::string& p : in->platforms) platforms += (platforms.empty() ? "" : ", ") + p;
  // The summary goes to stdout while every note and failure goes to stderr, so the two can be told
  // apart.
  std::printf("archive %s\nsignature %s\nmanifest %s\nurl %s\nversion %s for %s\n", archive_path.c_str(),
              signature_path.c_str(), in->manifest_path.c_str(), in->url.c_str(), in->version.to_string().c_str(),
              platforms.c_str());
  return 0;
}

}  // namespace varlo::release
