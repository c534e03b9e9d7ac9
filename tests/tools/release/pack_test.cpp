// pack: the archive the installer expects, its signature and the release manifest.
#include <gtest/gtest.h>

#include <sstream>

#include "support.h"
#include "varlo/updater/install.h"
#include "varlo/updater/manifest.h"
#include "varlo/updater/signature.h"

namespace varlo::release::test {
namespace {

const std::map<std::string, std::string> epoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};

struct Release {
  TempDir dir;
  fs::path bundle = dir / "src/Varlo.app";
  fs::path out = dir / "out";

  Release() {
    make_bundle(bundle);
    fs::create_directories(out);
    make_plain_key(dir.path(), "release");
  }
  fs::path key() const { return dir / "release.key"; }
  std::string pubkey() const {
    std::string text = read_file(dir / "release.pub.b64");
    return text.substr(0, text.find('\n'));
  }
  fs::path archive(const std::string& version = "1.3.0") const { return out / ("Varlo-" + version + ".tar.gz"); }
  fs::path manifest() const { return out / "latest-darwin.json"; }

  RunResult pack(const std::string& version, std::vector<std::string> extra = {},
                 const std::map<std::string, std::string>& env = epoch, std::string_view input = {}) const {
    std::vector<std::string> args = {"pack", bundle.string(), "--version", version, "--url-base",
                                     "https://downloads.example.com/releases", "--key", key().string(),
                                     "--out-dir", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return release(args, input, env);
  }
};

updater::RemoteRelease read_manifest(const fs::path& path) {
  auto value = updater::parse_json_text(read_file(path));
  EXPECT_TRUE(value.has_value());
  auto manifest = updater::RemoteRelease::from_json(*value);
  EXPECT_TRUE(manifest.has_value()) << manifest.error().message();
  return *manifest;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ReleasePack, ArchiveListsTheBundleSortedAndUnpacksToTheSameTree) {
  Release r;
  const RunResult packed = r.pack("1.3.0");
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(listing(r.out), (std::vector<std::string>{"Varlo-1.3.0.tar.gz", "Varlo-1.3.0.tar.gz.sig",
                                                       "latest-darwin.json"}));

  const RunResult listed = run({"tar", "tzf", r.archive().string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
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
  EXPECT_EQ(lines(listed.out), expected);

  // Owner and group 0 without names, times clamped to SOURCE_DATE_EPOCH (2023-11-14 22:13).
  const RunResult verbose = run({"tar", "--numeric-owner", "-tvzf", r.archive().string()});
  for (const std::string& line : lines(verbose.out)) {
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    EXPECT_NE(line.find("2023-11-14 22:13"), std::string::npos) << line;
  }
  // The gzip header carries no file name and no time.
  const std::string gz = read_file(r.archive());
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(gz[3] & 0x08, 0) << "FNAME set";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));

  TempDir unpacked;
  const RunResult extracted = run({"tar", "xzf", r.archive().string(), "-C", unpacked.path().string()});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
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
  fs::remove_all(r.out);
  fs::create_directories(r.out);
  ASSERT_EQ(r.pack("1.3.0").status, 0);
  EXPECT_TRUE(read_file(r.archive()) == archive) << "archive differs";
  EXPECT_EQ(read_file(r.archive().string() + ".sig"), signature);
  EXPECT_EQ(read_file(r.manifest()), manifest);
}

TEST(ReleasePack, SignatureManifestAndTrustedCommentAgreeWithMinisign) {
  Release r;
  write_file(r.dir / "notes.md", "Faster start.\n");
  const RunResult packed = r.pack("1.3.0", {"--notes", (r.dir / "notes.md").string()});
  ASSERT_EQ(packed.status, 0) << packed.err;

  const RunResult checked = run({"minisign", "-V", "-p", (r.dir / "release.pub").string(), "-m",
                                 r.archive().string(), "-x", r.archive().string() + ".sig"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find("timestamp:1700000000\tfile:Varlo-1.3.0.tar.gz\tversion:1.3.0"), std::string::npos)
      << checked.out;

  const updater::RemoteRelease manifest = read_manifest(r.manifest());
  EXPECT_EQ(manifest.version.to_string(), "1.3.0");
  EXPECT_EQ(manifest.notes, std::optional<std::string>("Faster start.\n"));
  ASSERT_TRUE(manifest.pub_date.has_value());
  EXPECT_EQ(manifest.pub_date->to_string(), "2023-11-14T22:13:20Z");
  auto choice = updater::get_urls(manifest, std::nullopt, "darwin", "aarch64", updater::BundleKind::Unknown);
  ASSERT_TRUE(choice.has_value()) << choice.error().message();
  EXPECT_EQ(choice->url.href(), "https://downloads.example.com/releases/Varlo-1.3.0.tar.gz");
  auto signature_text = updater::base64_to_string(choice->signature);
  ASSERT_TRUE(signature_text.has_value());
  EXPECT_EQ(*signature_text, read_file(r.archive().string() + ".sig"));
  const std::string archive = read_file(r.archive());
  auto verified = updater::verify_signature({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                                            choice->signature, r.pubkey());
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
}

// Packs with a key the minisign tool made; minisign checks the result and so does verify.
void pack_with_minisign_key(const fs::path& key, const fs::path& pub, const std::string& password) {
  Release r;
  const RunResult packed = release({"pack", r.bundle.string(), "--version", "2.0.0", "--url-base",
                                    "https://downloads.example.com", "--key", key.string(), "--out-dir",
                                    r.out.string()},
                                   password, epoch);
  ASSERT_EQ(packed.status, 0) << packed.err;
  const RunResult checked = run({"minisign", "-V", "-p", pub.string(), "-m", r.archive("2.0.0").string(), "-x",
                                 r.archive("2.0.0").string() + ".sig"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  const RunResult verified =
      release({"verify", r.manifest().string(), "--pubkey", pub.string(), "--archive-dir", r.out.string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST(ReleasePack, UsesAnUnencryptedMinisignKey) {
  TempDir keys;
  const RunResult made = run({"minisign", "-G", "-W", "-p", (keys / "plain.pub").string(), "-s",
                              (keys / "plain.key").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  pack_with_minisign_key(keys / "plain.key", keys / "plain.pub", "");
}

TEST(ReleasePack, UsesAnEncryptedMinisignKeyWithThePasswordOnStdin) {
  // minisign always encrypts with its full scrypt cost (1 GiB), so this key is a fixture it made
  // once (see fixtures/README.md) rather than a fresh one per run.
  const fs::path fixtures = VARLO_RELEASE_FIXTURES;
  pack_with_minisign_key(fixtures / "minisign-encrypted-test.key", fixtures / "minisign-encrypted-test.pub",
                         "varlo-test-password\n");
}

TEST(ReleasePack, TheInstallerPutsTheSameTreeInPlace) {
  Release r;
  ASSERT_EQ(r.pack("1.3.0").status, 0);
  TempDir applications;
  const fs::path installed = applications / "Varlo.app";
  write_file(installed / "Contents/MacOS/Varlo", "old\n", 0755);
  write_file(installed / "Contents/Resources/obsolete.txt", "gone after the update\n");

  const std::string archive = read_file(r.archive());
  const updater::MainThreadRunner no_main_thread = [](std::function<void()>) { return false; };
  auto done = updater::install_inner({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                                     installed, no_main_thread);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // touch stamps the bundle folder itself; everything else, modes and links included, is the source.
  EXPECT_EQ(snapshot(installed), snapshot(r.bundle));
  EXPECT_EQ(fs::read_symlink(installed / "Contents/Resources/launcher"), "../MacOS/Varlo");
  EXPECT_EQ(read_file(installed / "Contents/Frameworks/Core.framework/Core"), std::string(200000, 'c'));
}

TEST(ReleasePack, MergesPlatformsOfTheSameVersion) {
  Release r;
  write_file(r.dir / "notes.md", "Notes of 1.3.0\n");
  const fs::path manifest = r.dir / "latest-darwin.json";
  ASSERT_EQ(r.pack("1.3.0", {"--manifest", manifest.string(), "--notes", (r.dir / "notes.md").string()}).status, 0);
  // A second platform's bundle goes to its own folder and URL.
  fs::create_directories(r.dir / "intel");
  write_file(r.bundle / "Contents/MacOS/Varlo", "#!/bin/sh\necho intel\n", 0755);
  const RunResult second = release({"pack", r.bundle.string(), "--version", "1.3.0", "--url-base",
                                    "https://downloads.example.com/intel", "--key", r.key().string(), "--out-dir",
                                    (r.dir / "intel").string(), "--platform", "darwin-x86_64", "--platform",
                                    "darwin-x86_64-app", "--manifest", manifest.string()},
                                   {}, epoch);
  ASSERT_EQ(second.status, 0) << second.err;

  const updater::RemoteRelease merged = read_manifest(manifest);
  const auto& platforms = std::get<updater::StaticPlatforms>(merged.data);
  ASSERT_EQ(platforms.size(), 3u);
  EXPECT_EQ(platforms.at("darwin-aarch64").url.href(), "https://downloads.example.com/releases/Varlo-1.3.0.tar.gz");
  EXPECT_EQ(platforms.at("darwin-x86_64").url.href(), "https://downloads.example.com/intel/Varlo-1.3.0.tar.gz");
  EXPECT_EQ(platforms.at("darwin-x86_64-app").signature, platforms.at("darwin-x86_64").signature);
  EXPECT_EQ(merged.notes, std::optional<std::string>("Notes of 1.3.0\n"));
  for (const auto& [key, folder] : {std::pair{"darwin-aarch64", r.out}, std::pair{"darwin-x86_64", r.dir / "intel"}}) {
    SCOPED_TRACE(key);
    const std::string archive = read_file(folder / "Varlo-1.3.0.tar.gz");
    auto ok = updater::verify_signature({reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                                        platforms.at(key).signature, r.pubkey());
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
  }

  // Packing the second platform into the first one's folder would change the archive that
  // darwin-aarch64 still names: refused even with --force, and nothing changes.
  const std::string before = read_file(manifest);
  const RunResult clash = r.pack("1.3.0", {"--manifest", manifest.string(), "--platform", "linux-x86_64", "--force"},
                                 {{"SOURCE_DATE_EPOCH", "1700000001"}});
  EXPECT_NE(clash.status, 0);
  EXPECT_NE(clash.err.find("still names"), std::string::npos) << clash.err;
  EXPECT_EQ(read_file(manifest), before);

  // A newer version starts a fresh manifest and says which platforms it no longer lists.
  const RunResult newer = r.pack("1.4.0", {"--manifest", manifest.string()});
  ASSERT_EQ(newer.status, 0) << newer.err;
  EXPECT_NE(newer.err.find("no longer lists darwin-x86_64, darwin-x86_64-app"), std::string::npos) << newer.err;
  const updater::RemoteRelease fresh = read_manifest(manifest);
  EXPECT_EQ(fresh.version.to_string(), "1.4.0");
  EXPECT_EQ(std::get<updater::StaticPlatforms>(fresh.data).size(), 1u);
  EXPECT_FALSE(fresh.notes.has_value());
}

TEST(ReleasePack, RefusesAnOlderVersionUnlessForced) {
  Release r;
  ASSERT_EQ(r.pack("1.3.0").status, 0);
  const auto files = listing(r.out);
  const std::string manifest = read_file(r.manifest());
  for (const char* version : {"1.2.9", "1.3.0-beta.1"}) {
    SCOPED_TRACE(version);
    const RunResult older = r.pack(version);
    EXPECT_NE(older.status, 0);
    EXPECT_NE(older.err.find("is not newer than 1.3.0"), std::string::npos) << older.err;
    EXPECT_EQ(listing(r.out), files);
    EXPECT_EQ(read_file(r.manifest()), manifest);
  }
  const RunResult forced = r.pack("1.2.9", {"--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(read_manifest(r.manifest()).version.to_string(), "1.2.9");
}

TEST(ReleasePack, BadInputFailsClearlyAndLeavesNoFiles) {
  Release r;
  // An encrypted key for the wrong-password row.
  const RunResult made = release({"keygen", "--out-dir", r.dir.path().string(), "--name", "locked", "--kdf-limits",
                                  "1048576,16777216"},
                                 "right\n");
  ASSERT_EQ(made.status, 0) << made.err;
  write_file(r.dir / "garbage.key", "not a key\n");
  write_file(r.dir / "notes.bin", "\xff\xfe broken");
  fs::create_directories(r.dir / "fifo.app");
  ASSERT_EQ(run({"mkfifo", (r.dir / "fifo.app/pipe").string()}).status, 0);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* message;
  };
  const std::string bundle = r.bundle.string();
  const std::string base = "https://downloads.example.com";
  const std::string key = r.key().string();
  const std::string out = r.out.string();
  const std::vector<Row> rows = {
      {"wrong password",
       {"pack", bundle, "--version", "1.3.0", "--url-base", base, "--key", (r.dir / "locked.key").string()},
       "wrong\n",
       "wrong password for the secret key"},
      {"missing bundle",
       {"pack", (r.dir / "Missing.app").string(), "--version", "1.3.0", "--url-base", base, "--key", key},
       "",
       "No such file or directory"},
      {"bundle is a file", {"pack", key, "--version", "1.3.0", "--url-base", base, "--key", key}, "", "not a directory"},
      {"bad version", {"pack", bundle, "--version", "1.3", "--url-base", base, "--key", key}, "", "is not a SemVer"},
      {"version with v", {"pack", bundle, "--version", "v1.3.0", "--url-base", base, "--key", key}, "", "leading \"v\""},
      {"unreadable key",
       {"pack", bundle, "--version", "1.3.0", "--url-base", base, "--key", (r.dir / "none.key").string()},
       "",
       "cannot read the secret key"},
      {"not a key",
       {"pack", bundle, "--version", "1.3.0", "--url-base", base, "--key", (r.dir / "garbage.key").string()},
       "",
       "is not a minisign secret key"},
      {"unknown option", {"pack", bundle, "--version", "1.3.0", "--url-base", base, "--key", key, "--sign-only"}, "",
       "unknown option --sign-only"},
      {"missing key option", {"pack", bundle, "--version", "1.3.0", "--url-base", base}, "", "needs --key"},
      {"relative url base", {"pack", bundle, "--version", "1.3.0", "--url-base", "releases/", "--key", key}, "",
       "not an absolute URL"},
      {"bad platform", {"pack", bundle, "--version", "1.3.0", "--url-base", base, "--key", key, "--platform", "mac os"},
       "",
       "platform key"},
      {"notes not UTF-8",
       {"pack", bundle, "--version", "1.3.0", "--url-base", base, "--key", key, "--notes",
        (r.dir / "notes.bin").string()},
       "",
       "not UTF-8"},
      {"special file in bundle",
       {"pack", (r.dir / "fifo.app").string(), "--version", "1.3.0", "--url-base", base, "--key", key},
       "",
       "only directories, regular files and symbolic links"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--out-dir", out});
    const RunResult result = release(args, row.input, epoch);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_TRUE(listing(r.out).empty());
  }
  // An existing manifest that is not one is left alone.
  write_file(r.manifest(), "{\"version\": \"1.0.0\"}");
  const RunResult broken = r.pack("1.3.0");
  EXPECT_NE(broken.status, 0);
  EXPECT_NE(broken.err.find("is not a release manifest"), std::string::npos) << broken.err;
  EXPECT_EQ(listing(r.out), std::vector<std::string>{"latest-darwin.json"});
}

}  // namespace
}  // namespace varlo::release::test
