// pack: the archive the installer expects, its signature and the release manifest.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"
#include "varlo/updater/install.h"
#include "varlo/updater/manifest.h"
#include "varlo/updater/signature.h"

namespace varlo::test {
namespace {

// One temporary workspace per test: a sample bundle at src/Varlo.app, an output folder and a plain
// key named release.
struct Release {
  // dir must stay the first member, because bundle and out are built from it in declaration order.
  TempDir dir;
  fs::path bundle = dir / "src/Varlo.app";
  fs::path out = dir / "out";

  // Building the bundle, the output folder and a password-free key up front lets pack run without
  // any input.
  Release() {
    make_bundle(bundle);
    fs::create_directories(out);
    make_plain_key(dir.path(), "release");
  }
  fs::path key() const { return dir / "release.key"; }
  // The .pub.b64 file holds the key followed by a newline. Only the first line is returned, which
  // is the form that verify_signature takes.
  std::string pubkey() const {
    std::string text = read_file(dir / "release.pub.b64");
    return text.substr(0, text.find('\n'));
  }
  // Archives are named Varlo-VERSION-PLATFORM.tar.gz in out. The defaults match what pack writes
  // when no --platform is given.
  fs::path archive(const std::string& version = "1.3.0", const std::string& platform = "darwin-aarch64") const {
    return out / ("Varlo-" + version + "-" + platform + ".tar.gz");
  }
  fs::path manifest() const { return out / "latest-darwin.json"; }

  // Packs the bundle built as `version`.
  RunResult pack(const std::string& version, std::vector<std::string> extra = {},
                 const std::map<std::string, std::string>& env = epoch, std::string_view input = {}) const {
    // The bundle's Info.plist gets the version first, because pack refuses a bundle built as
    // another version than --version (see the "bundle built as another version" row).
    set_bundle_version(bundle, version);
    std::vector<std::string> args = {"pack", bundle.string(), "--version", version, "--url-base",
                                     "https://downloads.example.com/releases", "--out-dir", out.string()};
    // --key release.key is added only when extra has no --key of its own, so a test can sign with
    // another key.
    if (std::find(extra.begin(), extra.end(), "--key") == extra.end()) args.insert(args.end(), {"--key", key().string()});
    args.insert(args.end(), extra.begin(), extra.end());
    // env defaults to epoch, the environment under which the tests below expect fixed times and
    // identical bytes.
    return release(args, input, env);
  }
};

updater::RemoteRelease read_manifest(const fs::path& path) {
  // The manifest is read with the updater's own parsers, so each test sees it as an installed copy
  // would.
  auto value = updater::parse_json_text(read_file(path));
  EXPECT_TRUE(value.has_value());
  auto manifest = updater::RemoteRelease::from_json(*value);
  EXPECT_TRUE(manifest.has_value()) << manifest.error().message();
  return *manifest;
}

TEST(ReleasePack, ArchiveListsTheBundleSortedAndUnpacksToTheSameTree) {
  Release r;
  const RunResult packed = r.pack("1.3.0");
  ASSERT_EQ(packed.status, 0) << packed.err;
  // A single pack writes exactly three files: the archive, its .sig and the manifest.
  EXPECT_EQ(listing(r.out), (std::vector<std::string>{"Varlo-1.3.0-darwin-aarch64.tar.gz",
                                                       "Varlo-1.3.0-darwin-aarch64.tar.gz.sig", "latest-darwin.json"}));

  // tar tzf prints entries in archive order, so comparing them with the list below checks the
  // order as well as the names.
  const RunResult listed = run_program({"tar", "tzf", r.archive().string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Entries are in byte order: A-upper.txt comes before b-first.txt because upper-case letters
  // sort first. Folders end in a slash and come before their contents.
  const std::vector<std::string> expected = {
      "Varlo.app/",
      "Varlo.app/Contents/",
      "Varlo.app/Contents/Empty/",
      "Varlo.app/Contents/Frameworks/",
      "Varlo.app/Contents/Frameworks/Core.framework/",
      "Varlo.app/Contents/Frameworks/Core.framework/Core",
      "Varlo.app/Contents/Frameworks/Core.framework/Versions/",
      "Varlo.app/Contents/Frameworks/Core.framework/Versions/A/",
      "Varlo.app/Contents/Frameworks/Core.framework/Versions/A/Core",
      "Varlo.app/Contents/Frameworks/Core.framework/Versions/Current",
      "Varlo.app/Contents/Info.plist",
      "Varlo.app/Contents/MacOS/",
      "Varlo.app/Contents/MacOS/Varlo",
      "Varlo.app/Contents/Resources/",
      "Varlo.app/Contents/Resources/A-upper.txt",
      "Varlo.app/Contents/Resources/b-first.txt",
      "Varlo.app/Contents/Resources/en.lproj/",
      "Varlo.app/Contents/Resources/en.lproj/strings.txt",
      "Varlo.app/Contents/Resources/launcher",
  };
  EXPECT_EQ(split_lines(listed.out), expected);

  // Owner and group 0 without names, times clamped to SOURCE_DATE_EPOCH (2023-11-14 22:13).
  const RunResult verbose = run_program({"tar", "--numeric-owner", "-tvzf", r.archive().string()});
  for (const std::string& line : split_lines(verbose.out)) {
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    EXPECT_NE(line.find("2023-11-14 22:13"), std::string::npos) << line;
  }
  // The gzip header carries no file name and no time.
  const std::string gz = read_file(r.archive());
  // In the gzip format the first two bytes are the magic number and the third is the compression
  // method.
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  // Bit 0x08 of the flag byte marks a stored file name.
  EXPECT_EQ(gz[3] & 0x08, 0) << "FNAME set";
  // Bytes 4 to 7 hold the modification time, and zero there means no time is recorded.
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));

  TempDir unpacked;
  const RunResult extracted = run_program({"tar", "xzf", r.archive().string(), "-C", unpacked.path().string()});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // The unpacked tree has to match the source bundle as snapshot sees it.
  EXPECT_EQ(snapshot(unpacked / "Varlo.app"), snapshot(r.bundle));
}

TEST(ReleasePack, SameSourceDateEpochGivesIdenticalBytes) {
  Release r;
  ASSERT_EQ(r.pack("1.3.0").status, 0);
  const std::string archive = read_file(r.archive());
  const std::string signature = read_file(r.archive().string() + ".sig");
  const std::string manifest = read_file(r.manifest());

  // Newer file times than the epoch must not matter either.
  fs::last_write_time(r.bundle / "Contents/Info.plist", fs::file_time_type::clock::now());
  // The output folder is emptied first, since a second pack refuses an archive that already exists
  // (see EachRiskHasItsOwnFlag).
  fs::remove_all(r.out);
  fs::create_directories(r.out);
  ASSERT_EQ(r.pack("1.3.0").status, 0);
  // EXPECT_TRUE keeps a failure from printing the archive bytes.
  EXPECT_TRUE(read_file(r.archive()) == archive) << "archive differs";
  EXPECT_EQ(read_file(r.archive().string() + ".sig"), signature);
  EXPECT_EQ(read_file(r.manifest()), manifest);
}

TEST(ReleasePack, SignatureManifestAndTrustedCommentAgreeWithMinisign) {
  Release r;
  write_file(r.dir / "notes.md", "Faster start.\n");
  const RunResult packed = r.pack("1.3.0", {"--notes", (r.dir / "notes.md").string()});
  ASSERT_EQ(packed.status, 0) << packed.err;

  const RunResult checked = run_program({"minisign", "-V", "-p", (r.dir / "release.pub").string(), "-m",
                                         r.archive().string(), "-x", r.archive().string() + ".sig"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  // The trusted comment records the archive's size in bytes.
  const std::string size = std::to_string(fs::file_size(r.archive()));
  // The comment's fields are separated by tabs. timestamp:1700000000 is the same instant that the
  // manifest's pub_date gives below.
  EXPECT_NE(checked.out.find("Trusted comment: timestamp:1700000000\tfile:Varlo-1.3.0-darwin-aarch64.tar.gz\t"
                             "version:1.3.0\tsize:" + size + "\n"),
            std::string::npos)
      << checked.out;

  const updater::RemoteRelease manifest = read_manifest(r.manifest());
  EXPECT_EQ(manifest.version.to_string(), "1.3.0");
  EXPECT_EQ(manifest.notes, std::optional<std::string>("Faster start.\n"));
  ASSERT_TRUE(manifest.pub_date.has_value());
  EXPECT_EQ(manifest.pub_date->to_string(), "2023-11-14T22:13:20Z");
  // Resolves the entry that the updater would choose for darwin on aarch64.
  auto choice = updater::get_urls(manifest, std::nullopt, "darwin", "aarch64", updater::BundleKind::Unknown);
  ASSERT_TRUE(choice.has_value()) << choice.error().message();
  EXPECT_EQ(choice->url.href(), "https://downloads.example.com/releases/Varlo-1.3.0-darwin-aarch64.tar.gz");
  // The manifest's signature is the base64 of the whole .sig file, so decoding it has to give the
  // file's text back.
  auto signature_text = updater::base64_to_string(choice->signature);
  ASSERT_TRUE(signature_text.has_value());
  EXPECT_EQ(*signature_text, read_file(r.archive().string() + ".sig"));
  const std::string archive = read_file(r.archive());
  // The archive is checked against that signature with the public key line from release.pub.b64.
  auto verified = updater::verify_signature({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                                            choice->signature, r.pubkey());
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
}

// Packs with a key the minisign tool made; minisign checks the result and so does verify.
void pack_with_minisign_key(const fs::path& key, const fs::path& pub, const std::string& password) {
  Release r;
  // The bundle is set to 2.0.0 to match the --version below.
  set_bundle_version(r.bundle, "2.0.0");
  const RunResult packed = release({"pack", r.bundle.string(), "--version", "2.0.0", "--url-base",
                                    "https://downloads.example.com", "--key", key.string(), "--out-dir",
                                    r.out.string()},
                                   password, epoch);
  // A fatal assertion here leaves only this helper; the calling test still ends as failed.
  ASSERT_EQ(packed.status, 0) << packed.err;
  const RunResult checked = run_program({"minisign", "-V", "-p", pub.string(), "-m", r.archive("2.0.0").string(), "-x",
                                         r.archive("2.0.0").string() + ".sig"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  // verify checks every entry of the manifest against the archives in out, using the minisign
  // public key.
  const RunResult verified =
      release({"verify", r.manifest().string(), "--pubkey", pub.string(), "--archive-dir", r.out.string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST(ReleasePack, UsesAnUnencryptedMinisignKey) {
  TempDir keys;
  // -W makes minisign write the key without a password, so the helper gets empty input.
  const RunResult made =
      run_program({"minisign", "-G", "-W", "-p", (keys / "plain.pub").string(), "-s", (keys / "plain.key").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  pack_with_minisign_key(keys / "plain.key", keys / "plain.pub", "");
}

TEST(ReleasePack, UsesAnEncryptedMinisignKeyWithThePasswordOnStdin) {
  // minisign always encrypts with its full scrypt cost (1 GiB), so this key is a fixture it made
  // once (see fixtures/README.md) rather than a fresh one per run.
  const fs::path fixtures = VARLO_RELEASE_FIXTURES;
  // The password ends in a newline, as it would when typed at the prompt.
  pack_with_minisign_key(fixtures / "minisign-encrypted-test.key", fixtures / "minisign-encrypted-test.pub",
                         "varlo-test-password\n");
}

TEST(ReleasePack, TheInstallerPutsTheSameTreeInPlace) {
  Release r;
  ASSERT_EQ(r.pack("1.3.0").status, 0);
  TempDir applications;
  const fs::path installed = applications / "Varlo.app";
  // The installed copy starts with an old program and a file that the new bundle does not have.
  write_file(installed / "Contents/MacOS/Varlo", "old\n", 0755);
  write_file(installed / "Contents/Resources/obsolete.txt", "gone after the update\n");

  const std::string archive = read_file(r.archive());
  // This runner never runs the task it is given and returns false.
  const updater::MainThreadRunner no_main_thread = [](std::function<void()>) { return false; };
  auto done = updater::install_inner({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                                     installed, no_main_thread);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // touch stamps the bundle folder itself; everything else, modes and links included, is the source.
  EXPECT_EQ(snapshot(installed), snapshot(r.bundle));
  // The link is kept relative, just as it is in the source bundle.
  EXPECT_EQ(fs::read_symlink(installed / "Contents/Resources/launcher"), "../MacOS/Varlo");
  // The large framework file arrives whole, all 200000 bytes of it.
  EXPECT_EQ(read_file(installed / "Contents/Frameworks/Core.framework/Core"), std::string(200000, 'c'));
}

TEST(ReleasePack, PlatformsShareOneFolderAndUrlBase) {
  Release r;
  write_file(r.dir / "notes.md", "Notes of 1.3.0\n");
  ASSERT_EQ(r.pack("1.3.0", {"--notes", (r.dir / "notes.md").string()}).status, 0);
  // The next platform of the same version, packed as the README says: same folder, same URL base.
  write_file(r.bundle / "Contents/MacOS/Varlo", "#!/bin/sh\necho intel\n", 0755);
  // Two platforms in one pack share a single archive named after the first of them. That is why
  // the listing gains only the darwin-x86_64 files and both keys carry the same signature.
  const RunResult second = r.pack("1.3.0", {"--platform", "darwin-x86_64", "--platform", "darwin-x86_64-app"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(listing(r.out),
            (std::vector<std::string>{"Varlo-1.3.0-darwin-aarch64.tar.gz", "Varlo-1.3.0-darwin-aarch64.tar.gz.sig",
                                      "Varlo-1.3.0-darwin-x86_64.tar.gz", "Varlo-1.3.0-darwin-x86_64.tar.gz.sig",
                                      "latest-darwin.json"}));

  const updater::RemoteRelease merged = read_manifest(r.manifest());
  // std::get throws if the manifest is not in the per-platform form, which fails the test.
  const auto& platforms = std::get<updater::StaticPlatforms>(merged.data);
  // Three keys: darwin-aarch64 from the first pack and the two added by the second.
  ASSERT_EQ(platforms.size(), 3u);
  EXPECT_EQ(platforms.at("darwin-aarch64").url.href(),
            "https://downloads.example.com/releases/Varlo-1.3.0-darwin-aarch64.tar.gz");
  EXPECT_EQ(platforms.at("darwin-x86_64").url.href(),
            "https://downloads.example.com/releases/Varlo-1.3.0-darwin-x86_64.tar.gz");
  EXPECT_EQ(platforms.at("darwin-x86_64-app").signature, platforms.at("darwin-x86_64").signature);
  // The second pack gave no notes, so the notes of the same version come from the first pack.
  EXPECT_EQ(merged.notes, std::optional<std::string>("Notes of 1.3.0\n"));
  for (const char* key : {"darwin-aarch64", "darwin-x86_64"}) {
    SCOPED_TRACE(key);
    const std::string archive = read_file(r.archive("1.3.0", key));
    auto ok = updater::verify_signature({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                                        platforms.at(key).signature, r.pubkey());
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
  }
  const RunResult verified = release({"verify", r.manifest().string(), "--pubkey", (r.dir / "release.pub").string(),
                                      "--archive-dir", r.out.string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  // A newer version that leaves platforms out is refused before the password, then allowed.
  const std::string before = read_file(r.manifest());
  // Packing 1.4.0 for darwin-aarch64 alone would drop both x86_64 keys, so it is refused with
  // status 1.
  const RunResult dropping = r.pack("1.4.0");
  EXPECT_EQ(dropping.status, 1);
  EXPECT_NE(dropping.err.find("also serves darwin-x86_64, darwin-x86_64-app, which 1.4.0 would no longer list"),
            std::string::npos)
      << dropping.err;
  // The refused run leaves the manifest text untouched.
  EXPECT_EQ(read_file(r.manifest()), before);
  const RunResult dropped = r.pack("1.4.0", {"--drop-platforms"});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  // With --drop-platforms the run succeeds but reports on standard error which keys are no longer
  // listed.
  EXPECT_NE(dropped.err.find("no longer lists darwin-x86_64, darwin-x86_64-app"), std::string::npos) << dropped.err;
  const updater::RemoteRelease fresh = read_manifest(r.manifest());
  EXPECT_EQ(fresh.version.to_string(), "1.4.0");
  EXPECT_EQ(std::get<updater::StaticPlatforms>(fresh.data).size(), 1u);
  // A newer version starts a fresh manifest, so the notes of 1.3.0 are gone.
  EXPECT_FALSE(fresh.notes.has_value());
}

TEST(ReleasePack, EachRiskHasItsOwnFlag) {
  Release r;
  ASSERT_EQ(r.pack("1.3.0").status, 0);
  const auto files = listing(r.out);
  const std::string manifest = read_file(r.manifest());
  // 1.2.9 is lower than 1.3.0, and 1.3.0-beta.1 is a pre-release that ranks below 1.3.0, so both
  // are not newer.
  for (const char* version : {"1.2.9", "1.3.0-beta.1"}) {
    SCOPED_TRACE(version);
    const RunResult older = r.pack(version);
    EXPECT_EQ(older.status, 1);
    EXPECT_NE(older.err.find("is not newer than 1.3.0 in the existing manifest; installed copies of 1.3.0 would not "
                             "take it (use --allow-downgrade to publish it anyway)"),
              std::string::npos)
        << older.err;
    // The refusal writes no archive or signature.
    EXPECT_EQ(listing(r.out), files);
    EXPECT_EQ(read_file(r.manifest()), manifest);
  }
  // Packing the same version again is refused because its archive already exists. The whole of
  // standard error is that single line.
  const RunResult again = r.pack("1.3.0");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "varlo-release: " + r.archive().string() + " already exists (use --replace to replace it)\n");
  // --replace overwrites the existing files.
  EXPECT_EQ(r.pack("1.3.0", {"--replace"}).status, 0);

  // The old --force is refused with a pointer to the three flags that replace it.
  const RunResult forced = r.pack("1.2.9", {"--force"});
  EXPECT_EQ(forced.status, 1);
  EXPECT_NE(forced.err.find("--force is split in three: --replace"), std::string::npos) << forced.err;
  // --allow-downgrade alone is enough here: the platform is the same darwin-aarch64, so nothing is
  // dropped.
  const RunResult downgraded = r.pack("1.2.9", {"--allow-downgrade"});
  ASSERT_EQ(downgraded.status, 0) << downgraded.err;
  EXPECT_EQ(read_manifest(r.manifest()).version.to_string(), "1.2.9");
}

// Another key than the one that signed the manifest's entries would break every installed copy.
TEST(ReleasePack, KeepsToTheKeyOfTheManifest) {
  Release r;
  // A second plain key, named other, is made beside release.
  make_plain_key(r.dir.path(), "other");
  ASSERT_EQ(r.pack("1.3.0").status, 0);
  const std::string manifest = read_file(r.manifest());
  // The key id is the 16 characters after "public key " (11 characters) in the .pub file.
  const auto key_id = [&](const char* name) {
    const std::string pub = read_file(r.dir / (std::string(name) + ".pub"));
    return pub.substr(pub.find("public key ") + 11, 16);
  };
  // Both the same version and a newer one are refused. The extra platform and --drop-platforms
  // rule out the platform checks, so only the key conflict remains.
  for (const std::string& version : {std::string("1.3.0"), std::string("1.4.0")}) {
    SCOPED_TRACE(version);
    const RunResult other =
        r.pack(version, {"--key", (r.dir / "other.key").string(), "--platform", "darwin-x86_64", "--drop-platforms"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("the secret key has key id " + key_id("other") + ", but the entry for darwin-aarch64 in " +
                             r.manifest().string() + " was signed with key id " + key_id("release") +
                             "; installed copies accept only that key. Use the key with id " + key_id("release") +
                             ", or --rotate-key if the application is already built with the new key"),
              std::string::npos)
        << other.err;
    EXPECT_EQ(read_file(r.manifest()), manifest);
  }
  // --rotate-key accepts the new key. 1.4.0 for darwin-aarch64 alone drops nothing from this
  // manifest.
  const RunResult rotated = r.pack("1.4.0", {"--key", (r.dir / "other.key").string(), "--rotate-key"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
}

// Every mistake that would break installed copies is refused with its own message, and every
// one that needs no secret before the password is asked: the rows use an encrypted key and give
// no password, so a prompt would end them with "no password given" instead.
TEST(ReleasePack, RefusesMistakesBeforeThePassword) {
  Release r;
  // An encrypted key whose password is "right", with cheap derivation limits. The rows below never
  // give that password.
  const RunResult made = release({"keygen", "--out-dir", r.dir.path().string(), "--name", "locked", "--kdf-limits",
                                  "1048576,16777216"},
                                 "right\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string locked = (r.dir / "locked.key").string();
  // A file that exists but is not a key.
  write_file(r.dir / "garbage.key", "not a key\n");
  // These bytes are not valid UTF-8.
  write_file(r.dir / "notes.bin", "\xff\xfe broken");
  fs::create_directories(r.dir / "fifo.app");
  make_bundle(r.dir / "fifo.app");
  // A named pipe inside the bundle, which is neither a folder, a regular file nor a link.
  ASSERT_EQ(run_program({"mkfifo", (r.dir / "fifo.app/Contents/pipe").string()}).status, 0);
  // A bundle folder with no Contents at all.
  fs::create_directories(r.dir / "Empty.app");
  // A bundle built as 1.2.1, to conflict with --version 1.5.0.
  make_bundle(r.dir / "old/Varlo.app", "1.2.1");
  make_bundle(r.dir / "noexec/Varlo.app");
  // The program keeps only owner read and write, with no execute bit.
  fs::permissions(r.dir / "noexec/Varlo.app/Contents/MacOS/Varlo", fs::perms::owner_read | fs::perms::owner_write);
  make_bundle(r.dir / "noprogram/Varlo.app");
  fs::remove(r.dir / "noprogram/Varlo.app/Contents/MacOS/Varlo");
  make_bundle(r.dir / "garbled/Varlo.app");
  write_file(r.dir / "garbled/Varlo.app/Contents/Info.plist", "not a property list");
  make_bundle(r.dir / "outlink/Varlo.app");
  // From Contents/Resources, ../../.. climbs through Contents and Varlo.app up to the outlink
  // folder, so the target lies outside the bundle.
  fs::create_symlink("../../../outside", r.dir / "outlink/Varlo.app/Contents/Resources/escape");
  make_bundle(r.dir / "abslink/Varlo.app");
  // An absolute link, which leads out of the bundle whatever its target.
  fs::create_symlink("/etc/passwd", r.dir / "abslink/Varlo.app/Contents/Resources/passwd");
  // A regular file, to be given where a folder is expected.
  write_file(r.dir / "a-file", "");

  struct Row {
    const char* name;
    std::vector<std::string> args;  // after "pack"; --out-dir OUT is added unless given
    std::string message;            // the whole of standard error after "varlo-release: ", or its start
  };
  const std::string bundle = r.bundle.string();
  const std::string base = "https://downloads.example.com";
  const std::string d = r.dir.path().string();
  const std::vector<Row> rows = {
      {"folder inside the bundle",
       {bundle + "/Contents", "--version", "1.3.0", "--url-base", base, "--key", locked},
       "the bundle " + bundle + "/Contents is not named NAME.app; give the application bundle itself (for example "
       "build/Varlo.app), not a folder inside or around it"},
      {"empty bundle",
       {d + "/Empty.app", "--version", "1.3.0", "--url-base", base, "--key", locked},
       "the bundle has no Contents/Info.plist (" + d + "/Empty.app/Contents/Info.plist: No such file or directory)"},
      {"bundle built as another version",
       {d + "/old/Varlo.app", "--version", "1.5.0", "--url-base", base, "--key", locked},
       "the bundle's CFBundleShortVersionString is \"1.2.1\" but --version is 1.5.0; installed copies would go on "
       "reporting 1.2.1 and be offered the release at every start: build the bundle with the release's version"},
      {"program not executable",
       {d + "/noexec/Varlo.app", "--url-base", base, "--key", locked},
       "the bundle's CFBundleExecutable " + d + "/noexec/Varlo.app/Contents/MacOS/Varlo is not executable (chmod +x it)"},
      {"program missing",
       {d + "/noprogram/Varlo.app", "--url-base", base, "--key", locked},
       "the bundle's CFBundleExecutable Varlo is missing: " + d +
           "/noprogram/Varlo.app/Contents/MacOS/Varlo: No such file or directory"},
      {"Info.plist not a property list",
       {d + "/garbled/Varlo.app", "--url-base", base, "--key", locked},
       "the bundle's " + d + "/garbled/Varlo.app/Contents/Info.plist is not a property list (XML or binary)"},
      {"link out of the bundle",
       {d + "/outlink/Varlo.app", "--url-base", base, "--key", locked},
       "the link " + d + "/outlink/Varlo.app/Contents/Resources/escape -> ../../../outside leads out of the bundle, "
       "which the installer refuses; make it relative and inside the bundle"},
      {"absolute link",
       {d + "/abslink/Varlo.app", "--url-base", base, "--key", locked},
       "the link " + d + "/abslink/Varlo.app/Contents/Resources/passwd -> /etc/passwd leads out of the bundle"},
      {"special file in bundle",
       {d + "/fifo.app", "--url-base", base, "--key", locked},
       d + "/fifo.app/Contents/pipe: only directories, regular files and symbolic links can be packed"},
      {"missing bundle",
       {d + "/Missing.app", "--version", "1.3.0", "--url-base", base, "--key", locked},
       "the bundle " + d + "/Missing.app: No such file or directory"},
      {"bad version", {bundle, "--version", "1.3", "--url-base", base, "--key", locked}, "the version \"1.3\" is not a SemVer"},
      {"version with v", {bundle, "--version", "v1.3.0", "--url-base", base, "--key", locked}, "the version \"v1.3.0\""},
      {"mistyped platform",
       {bundle, "--url-base", base, "--key", locked, "--platform", "darwin-arm64"},
       "the platform key \"darwin-arm64\" is not one an application looks for: it is os-arch or os-arch-kind, with os "
       "darwin, linux or windows, arch aarch64, x86_64, i686 or armv7, kind app, deb, rpm, appimage, msi or nsis, in "
       "lower case (did you mean \"darwin-aarch64\"?)\n"},
      {"capitalised platform", {bundle, "--url-base", base, "--key", locked, "--platform", "Darwin-aarch64"},
       "the platform key \"Darwin-aarch64\" is not one"},
      {"platform without arch", {bundle, "--url-base", base, "--key", locked, "--platform", "darwin"},
       "the platform key \"darwin\" is not one"},
      {"plain http", {bundle, "--url-base", "http://downloads.example.com", "--key", locked},
       "the URL base \"http://downloads.example.com\" must use https: the application downloads updates over https "
       "only\n"},
      {"ftp", {bundle, "--url-base", "ftp://downloads.example.com", "--key", locked}, "the URL base \"ftp://"},
      {"relative url base", {bundle, "--url-base", "releases/", "--key", locked}, "the URL base \"releases/\" is not an absolute URL"},
      {"output folder in a missing folder",
       {bundle, "--url-base", base, "--key", locked, "--out-dir", d + "/none/dist"},
       "the output folder's parent " + d + "/none: No such file or directory\n"},
      {"output folder is a file",
       {bundle, "--url-base", base, "--key", locked, "--out-dir", d + "/a-file"},
       "the output folder " + d + "/a-file is not a folder\n"},
      {"missing manifest folder",
       {bundle, "--url-base", base, "--key", locked, "--manifest", d + "/none/latest-darwin.json"},
       "the manifest's folder " + d + "/none: No such file or directory\n"},
      {"the old --force", {bundle, "--url-base", base, "--key", locked, "--force"},
       "--force is split in three: --replace (replace existing files), --allow-downgrade (publish a version that is "
       "not newer) and --drop-platforms (let the manifest stop listing platforms)\n"},
      {"notes not UTF-8",
       {bundle, "--url-base", base, "--key", locked, "--notes", d + "/notes.bin"},
       "the notes file " + d + "/notes.bin is not UTF-8 text"},
      {"unknown option", {bundle, "--url-base", base, "--key", locked, "--sign-only"}, "unknown option --sign-only"},
      {"missing key option", {bundle, "--version", "1.3.0", "--url-base", base}, "pack needs --key (see --help)\n"},
      {"unreadable key", {bundle, "--url-base", base, "--key", d + "/none.key"}, "cannot read the secret key"},
      {"not a key", {bundle, "--url-base", base, "--key", d + "/garbage.key"}, "the secret key " + d + "/garbage.key is not a minisign secret key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"pack"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // The shared output folder is added only when the row does not name its own.
    if (std::find(args.begin(), args.end(), "--out-dir") == args.end()) args.insert(args.end(), {"--out-dir", r.out.string()});
    // The input is empty, so a password prompt would read nothing and end the run with "no
    // password given" in place of the row's message.
    const RunResult result = release(args, "", epoch);
    EXPECT_EQ(result.status, 1);
    // Each message follows the program prefix "varlo-release: ". Rows that end in a newline match
    // the whole message, and the others match only its start.
    EXPECT_TRUE(result.err.starts_with("varlo-release: " + row.message)) << result.err;
    // No refused run may leave anything in the output folder.
    EXPECT_TRUE(listing(r.out).empty());
  }

  // After the password: a wrong one.
  const RunResult wrong = release({"pack", bundle, "--url-base", base, "--key", locked, "--out-dir", r.out.string()},
                                  "wrong\n", epoch);
  // The wrong password is caught only after derivation. The message names the key and is the whole
  // of standard error.
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "varlo-release: wrong password for the secret key " + locked + "\n");
  EXPECT_TRUE(listing(r.out).empty());

  // An existing manifest that is not one is left alone.
  write_file(r.manifest(), "{\"version\": \"1.0.0\"}");
  // A manifest that lacks platforms is not recognised as a release manifest.
  const RunResult broken = r.pack("1.3.0");
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("is not a release manifest"), std::string::npos) << broken.err;
  // The refusal suggests --replace.
  EXPECT_NE(broken.err.find("use --replace to replace it"), std::string::npos) << broken.err;
  // Neither archive nor signature was written; only the old manifest remains.
  EXPECT_EQ(listing(r.out), std::vector<std::string>{"latest-darwin.json"});
}

// The version can come from the bundle alone, and a binary Info.plist reads as well as XML.
TEST(ReleasePack, TakesTheVersionFromABinaryInfoPlist) {
  Release r;
  const fs::path plist = r.bundle / "Contents/Info.plist";
  // plistlib writes a binary property list with just the two keys pack reads, over the XML one.
  const RunResult converted =
      run_program({"python3", "-c",
                   "import plistlib, sys\n"
                   "plistlib.dump({'CFBundleExecutable': 'Varlo', 'CFBundleShortVersionString': '2.1.0-rc.1'},"
                   " open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)\n",
                   plist.string()});
  ASSERT_EQ(converted.status, 0) << converted.err;
  // Binary property lists start with "bplist", which confirms the conversion.
  ASSERT_EQ(read_file(plist).substr(0, 6), "bplist");
  // No --version is given, so the version comes from the property list alone.
  const RunResult packed = release({"pack", r.bundle.string(), "--url-base", "https://downloads.example.com", "--key",
                                    r.key().string(), "--out-dir", r.out.string()},
                                   {}, epoch);
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(read_manifest(r.manifest()).version.to_string(), "2.1.0-rc.1");
  // The archive name carries the version read from the property list, pre-release included.
  EXPECT_TRUE(fs::exists(r.archive("2.1.0-rc.1")));
}

}  // namespace
}  // namespace varlo::test

namespace varlo::test {
namespace {

// On a terminal (a pseudo-terminal made by script(1), 40 columns): the wait for the key
// derivation is announced and no progress line is wider than the terminal.
TEST(ReleasePack, OnATerminalSaysWhatItWaitsForAndFitsTheWidth) {
  // The test needs script(1) to run pack on a pseudo-terminal.
  if (!on_path("script")) GTEST_SKIP() << "script(1) is not installed";
  Release r;
  // An encrypted key with the password "pw", so that pack has a key derivation to wait for.
  const RunResult made = release({"keygen", "--out-dir", r.dir.path().string(), "--name", "locked", "--kdf-limits",
                                  "1048576,16777216"},
                                 "pw\n");
  ASSERT_EQ(made.status, 0) << made.err;
  // The bundle carries the version, since the command gives no --version.
  set_bundle_version(r.bundle, "1.3.0");
  // stty cols 40 sets the pseudo-terminal's width. The long URL base makes the download label
  // longer than that width.
  const std::string command = "stty cols 40; " + std::string(VARLO_RELEASE_BIN) + " pack " + r.bundle.string() +
                              " --url-base https://downloads.example.com/a/very/long/path/for/the/releases --key " +
                              (r.dir / "locked.key").string() + " --out-dir " + r.out.string();
  const RunResult shown =
      run_program({"sh", "-c", "(sleep 1; printf 'pw\\n') | script -qec \"$0\" /dev/null", command});
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("deriving the key from the password\u2026"), std::string::npos) << shown.out;
  // Every progress line (a stretch between carriage returns and line feeds, escape sequences
  // removed) fits; the other output is ordinary lines that may wrap.
  int progress_lines = 0;
  std::string stretch;
  // The loop runs one step past the end and treats that step as a line feed, so the last stretch
  // is checked too.
  for (std::size_t i = 0; i <= shown.out.size(); ++i) {
    const char c = i < shown.out.size() ? shown.out[i] : '\n';
    if (c == '\r' || c == '\n') {
      // A stretch counts as a progress line only if it shows a KiB or MiB amount.
      if (stretch.find(" KiB") != std::string::npos || stretch.find(" MiB") != std::string::npos) {
        ++progress_lines;
        // 39 is 40 columns minus one, the same margin that progress_line keeps in
        // LineFitsTheTerminal.
        EXPECT_LE(stretch.size(), 39u) << stretch;
      }
      stretch.clear();
    } else if (c == '\x1b') {
      while (i < shown.out.size() && shown.out[i] != 'K') ++i;
    } else {
      stretch += c;
    }
  }
  // At least one progress line must have been seen, so the width checks above are not empty.
  EXPECT_GT(progress_lines, 0) << shown.out;
}

}  // namespace
}  // namespace varlo::test
