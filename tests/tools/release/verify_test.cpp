// verify: what an installed application would make of a published release.
#include <gtest/gtest.h>

#include "support.h"
#include "test_servers.h"

namespace varlo::test {
namespace {

// A packed release in dir/site, published under `url_base`.
struct Published {
  // Declared before `site`, so the folder exists by the time `site`'s initializer appends "site"
  // to it. Members are initialized in declaration order, not in the order of the constructor's
  // list.
  TempDir dir;
  fs::path site = dir / "site";

  // Packs the bundle with the "release" key. The "other" key is only there so a test can present a
  // mismatched public key. With no platforms no `--platform` flag is passed, and the tests then
  // expect the darwin-aarch64 archive and latest-darwin.json.
  explicit Published(const std::string& url_base, const std::vector<std::string>& platforms = {}) {
    make_bundle(dir / "Varlo.app");
    fs::create_directories(site);
    make_plain_key(dir.path(), "release");
    make_plain_key(dir.path(), "other");
    std::vector<std::string> args = {"pack", (dir / "Varlo.app").string(), "--version", "1.3.0", "--url-base",
                                     url_base, "--key", (dir / "release.key").string(), "--out-dir", site.string()};
    for (const std::string& p : platforms) args.insert(args.end(), {"--platform", p});
    // The `epoch` environment keeps the pack reproducible. EXPECT rather than ASSERT records a
    // failed pack and lets construction finish, so the later verify steps fail as well.
    const RunResult r = release(args, {}, epoch);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Prefers the darwin manifest and falls back to the linux one. A pack with only linux-x86_64
  // writes latest-linux.json alone.
  fs::path manifest() const {
    return site / (fs::exists(site / "latest-darwin.json") ? "latest-darwin.json" : "latest-linux.json");
  }
  // The name is built from the fixed 1.3.0 that the constructor packs, so it must change together
  // with the `--version` argument above.
  fs::path archive(const std::string& platform = "darwin-aarch64") const {
    return site / ("Varlo-1.3.0-" + platform + ".tar.gz");
  }
  // Takes the 16 characters that follow "public key " (11 characters long) in the .pub file. The
  // rejection row compares the tool's message against these ids for both keys.
  std::string key_id(const std::string& name) const {
    const std::string pub = read_file(dir / (name + ".pub"));
    const auto at = pub.find("public key ") + 11;
    return pub.substr(at, 16);
  }
};

// One pack with two platforms. Each row changes only the form of the public key or corrupts the
// archive, then runs verify against the local site.
TEST(ReleaseVerify, ReportsEachPlatformOfALocalRelease) {
  Published p("https://downloads.example.com/r", {"darwin-aarch64", "darwin-aarch64-app"});
  // The .pub file without its first line, which is the one-line key text that the third row passes
  // as `--pubkey`.
  const std::string key_line = [&] {
    const std::string pub = read_file(p.dir / "release.pub");
    return pub.substr(pub.find('\n') + 1);
  }();
  struct Row {
    const char* name;
    std::string pubkey;
    bool tamper;
    int status;
    std::string line;
  };
  // The third row has no trailing newline, so it matches a prefix only. The second row checks the
  // darwin-aarch64-app line, which shows that each packed platform gets its own report line.
  const std::vector<Row> rows = {
      {"good, key file", (p.dir / "release.pub").string(), false, 0,
       "darwin-aarch64: 1.3.0 verified, would be offered to versions below 1.3.0\n"},
      {"good, base64 text", read_file(p.dir / "release.pub.b64"), false, 0,
       "darwin-aarch64-app: 1.3.0 verified, would be offered to versions below 1.3.0\n"},
      {"good, the one-line key minisign prints", key_line, false, 0, "darwin-aarch64: 1.3.0 verified"},
      {"other key, both key ids", (p.dir / "other.pub.b64").string(), false, 1,
       "darwin-aarch64: 1.3.0 rejected: The signature was created with a different key than the one provided "
       "(signed with key id " + p.key_id("release") + ", the public key has key id " + p.key_id("other") + ")\n"},
      {"tampered archive", (p.dir / "release.pub").string(), true, 1,
       "darwin-aarch64: 1.3.0 rejected: The signature verification failed\n"},
  };
  // Read once so that each row starts from the untampered bytes and no row depends on the order of
  // the others.
  const std::string original = read_file(p.archive());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string archive = original;
    // Flips the lowest bit of the middle byte; for a 1000-byte archive that is byte 500. The
    // signature check must then fail.
    if (row.tamper) archive[archive.size() / 2] ^= 0x01;
    write_file(p.archive(), archive);
    // With `--archive-dir`, archives are read from the site folder instead of being downloaded.
    const RunResult r =
        release({"verify", p.manifest().string(), "--pubkey", row.pubkey, "--archive-dir", p.site.string()});
    EXPECT_EQ(r.status, row.status) << r.err;
    // A search rather than equality, because the report holds one line per platform plus the
    // application line.
    EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
    // The application line appears in every row, even when the archive was rejected. Its URL is
    // the pack's `--url-base` joined with the archive name.
    EXPECT_NE(r.out.find("darwin-aarch64 application: would download "
                         "https://downloads.example.com/r/Varlo-1.3.0-darwin-aarch64.tar.gz"),
              std::string::npos)
        << r.out;
  }
}

// Two platforms published under their own URL bases from their own folders: each archive is
// found by its whole URL path, never by its file name alone.
TEST(ReleaseVerify, FindsArchivesByTheirUrlPath) {
  // The arm archive goes under its own URL base. The intel entry is added later to the same
  // manifest through `--manifest`.
  Published p("https://downloads.example.com/r/arm", {"darwin-aarch64"});
  const fs::path arm = p.site;
  // A folder named like the intel URL path, so that it doubles as part of the mirror layout at the
  // end of the test.
  const fs::path intel = p.dir / "mirror/r/intel";
  fs::create_directories(intel);
  // Passes no `--version`, yet the report below expects 1.3.0 for the intel entry, the version
  // that make_bundle gives the bundle by default.
  const RunResult second = release({"pack", (p.dir / "Varlo.app").string(), "--url-base",
                                    "https://downloads.example.com/r/intel", "--key", (p.dir / "release.key").string(),
                                    "--out-dir", intel.string(), "--platform", "darwin-x86_64", "--manifest",
                                    p.manifest().string()},
                                   {}, epoch);
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string pub = (p.dir / "release.pub").string();

  // Each archive exists in only one of the two folders, so both are found without ambiguity.
  const RunResult both = release({"verify", p.manifest().string(), "--pubkey", pub, "--archive-dir", arm.string(),
                                  "--archive-dir", intel.string()});
  EXPECT_EQ(both.status, 0) << both.out << both.err;
  EXPECT_NE(both.out.find("darwin-x86_64: 1.3.0 verified"), std::string::npos) << both.out;

  // A stale copy of the arm archive in the intel folder: the name alone no longer decides.
  fs::copy_file(arm / "Varlo-1.3.0-darwin-aarch64.tar.gz", intel / "Varlo-1.3.0-darwin-aarch64.tar.gz");
  // The copy now differs from the arm archive. The aarch64 name therefore exists in both folders
  // with different contents, and verify refuses to choose one.
  write_file(intel / "Varlo-1.3.0-darwin-aarch64.tar.gz", "stale");
  const RunResult ambiguous = release({"verify", p.manifest().string(), "--pubkey", pub, "--archive-dir",
                                       arm.string(), "--archive-dir", intel.string()});
  // The ambiguity is a failure of the whole run, not just a skipped line.
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_NE(ambiguous.out.find("darwin-aarch64: 1.3.0 not available: both "), std::string::npos) << ambiguous.out;
  EXPECT_NE(ambiguous.out.find("lay the folders out like the URL paths"), std::string::npos) << ambiguous.out;

  // Laid out like the URL paths, one folder serves both.
  fs::create_directories(p.dir / "mirror/r/arm");
  // With mirror/r/arm and mirror/r/intel, the URL paths /r/arm/... and /r/intel/... both resolve
  // under one `--archive-dir`. The stale file in mirror/r/intel no longer matters, because its
  // path is not the arm URL's path.
  fs::copy_file(arm / "Varlo-1.3.0-darwin-aarch64.tar.gz", p.dir / "mirror/r/arm/Varlo-1.3.0-darwin-aarch64.tar.gz");
  const RunResult mirror =
      release({"verify", p.manifest().string(), "--pubkey", pub, "--archive-dir", (p.dir / "mirror").string()});
  EXPECT_EQ(mirror.status, 0) << mirror.out << mirror.err;
}

// Over the network, verify uses the application's own HTTP client and release check.
TEST(ReleaseVerify, FetchesLikeTheApplication) {
  // The test CA is shared. The tool trusts it only when a row passes `--cacert`.
  const auto& ca = TestCa::shared();
  HttpsServer server(ca.server_cert(), ca.server_key());
  HttpsServer plain({}, {});
  // The URL base points at the HTTPS server, so the manifest's archive URLs lead back to it.
  Published p(server.url("/releases"));
  const std::string manifest_url = server.url("/releases/latest-darwin.json");
  const std::string archive_path = "/releases/Varlo-1.3.0-darwin-aarch64.tar.gz";
  // Both routes serve files straight from the packed site.
  const nlohmann::json manifest_route = {{"status", 200}, {"body_file", p.manifest().string()}};
  const nlohmann::json archive_route = {{"status", 200}, {"body_file", p.archive().string()}};
  const std::string pub = (p.dir / "release.pub").string();
  const std::string cacert = ca.ca_cert().string();

  struct Row {
    const char* name;
    nlohmann::json archive;  // the archive's route
    std::vector<std::string> extra;
    int status;
    const char* text;  // in standard output, or in standard error for a failure before the report
  };
  // In the last row no `--cacert` is given, so the release check fails on the certificate before
  // any report line and the text appears on standard error.
  const std::vector<Row> rows = {
      {"served", archive_route, {"--cacert", cacert}, 0, "darwin-aarch64: 1.3.0 verified"},
      {"missing archive", {{"status", 404}}, {"--cacert", cacert}, 1,
       "darwin-aarch64: 1.3.0 not available: `Download request failed with status: 404 Not Found`"},
      {"redirect to plain http, which the application refuses",
       {{"redirect", plain.url(archive_path)}}, {"--cacert", cacert}, 1, "darwin-aarch64: 1.3.0 not available: "},
      {"untrusted certificate", archive_route, {}, 1, "the darwin-aarch64 application's release check fails: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Routes are reset for each row because only the archive's route differs between rows.
    server.set_routes({{"routes", {{"/releases/latest-darwin.json", manifest_route}, {archive_path, row.archive}}}});
    // The plain server could serve the archive, but it must never be asked: a redirect to http is
    // refused before any connection is made.
    plain.set_routes({{"routes", {{archive_path, archive_route}}}});
    std::vector<std::string> args = {"verify", manifest_url, "--pubkey", pub};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    // Without `--archive-dir` the archive is downloaded the way the application would download it.
    const RunResult r = release(args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // Output and error are joined because a failure can be reported on either stream.
    EXPECT_NE((r.out + r.err).find(row.text), std::string::npos) << r.out << r.err;
  }
  // Checked after all rows, so no row may have reached the plain server.
  EXPECT_TRUE(plain.requests().empty());

  // A manifest URL on plain http is refused outright, even though the server would answer.
  const RunResult insecure = release({"verify", plain.url("/releases/latest-darwin.json"), "--pubkey", pub});
  EXPECT_EQ(insecure.status, 1);
  EXPECT_NE(insecure.err.find("cannot fetch the manifest http://"), std::string::npos) << insecure.err;
}

// Only linux-x86_64 is packed, so manifest() picks latest-linux.json. The archive verifies, but
// the darwin application finds no entry it would use, and that alone makes the status 1.
TEST(ReleaseVerify, SaysWhenTheApplicationFindsNoEntry) {
  Published p("https://downloads.example.com/r", {"linux-x86_64"});
  const RunResult r = release({"verify", p.manifest().string(), "--pubkey", (p.dir / "release.pub").string(),
                               "--archive-dir", p.site.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("linux-x86_64: 1.3.0 verified"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("darwin-aarch64 application: None of the fallback platforms "), std::string::npos) << r.out;
}

// Every row fails before a report is printed, so each message is looked for on standard error.
TEST(ReleaseVerify, RejectsUnreadableInput) {
  TempDir dir;
  make_plain_key(dir.path(), "release");
  // An opening brace alone is truncated JSON.
  write_file(dir / "not-json.json", "{");
  // The flat form puts version and signature at the top level; this one lacks `url`.
  write_file(dir / "no-url.json", R"({"version": "1.0.0", "signature": "x"})");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const std::string pub = (dir / "release.pub").string();
  // The "no public key" row uses a manifest that has no `url` and still gets the `--pubkey`
  // message, so the missing option is reported before the manifest's contents are read. "AAAA" is
  // neither a readable file nor key text.
  const std::vector<Row> rows = {
      {"missing file", {(dir / "none.json").string(), "--pubkey", pub}, "cannot read the manifest"},
      {"not JSON", {(dir / "not-json.json").string(), "--pubkey", pub}, "the manifest is not JSON"},
      {"flat form without url",
       {(dir / "no-url.json").string(), "--pubkey", pub},
       "the `url` field was not set on the updater response"},
      {"no public key", {(dir / "no-url.json").string()}, "needs --pubkey"},
      {"bad public key", {(dir / "no-url.json").string(), "--pubkey", "AAAA"}, "neither a public-key file"},
      {"missing public key file",
       {(dir / "no-url.json").string(), "--pubkey", (dir / "none.pub").string()},
       "cannot read the public key"},
      {"archive folder missing",
       {(dir / "no-url.json").string(), "--pubkey", pub, "--archive-dir", (dir / "none").string()},
       "is not a folder"},
  };
  // Each row starts from `verify`, followed by its own arguments.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const RunResult r = release(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace varlo::test
