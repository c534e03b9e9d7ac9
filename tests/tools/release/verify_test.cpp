// verify: what an installed application would make of a published release.
#include <gtest/gtest.h>

#include "support.h"

namespace varlo::release::test {
namespace {

const std::map<std::string, std::string> epoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};

// A packed release in dir/site, published under `url_base`.
struct Published {
  TempDir dir;
  fs::path site = dir / "site";

  explicit Published(const std::string& url_base, const std::vector<std::string>& platforms = {}) {
    make_bundle(dir / "Varlo.app");
    fs::create_directories(site);
    make_plain_key(dir.path(), "release");
    make_plain_key(dir.path(), "other");
    std::vector<std::string> args = {"pack", (dir / "Varlo.app").string(), "--version", "1.3.0", "--url-base",
                                     url_base, "--key", (dir / "release.key").string(), "--out-dir", site.string()};
    for (const std::string& p : platforms) args.insert(args.end(), {"--platform", p});
    const RunResult r = release(args, {}, epoch);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  fs::path manifest() const {
    return site / (fs::exists(site / "latest-darwin.json") ? "latest-darwin.json" : "latest-linux.json");
  }
  fs::path archive() const { return site / "Varlo-1.3.0.tar.gz"; }
};

TEST(ReleaseVerify, ReportsEachPlatformOfALocalRelease) {
  Published p("https://downloads.example.com/r", {"darwin-aarch64", "darwin-x86_64"});
  struct Row {
    const char* name;
    std::string pubkey;
    bool tamper;
    int status;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"good, key file", (p.dir / "release.pub").string(), false, 0,
       "darwin-aarch64: 1.3.0 verified, would be offered to versions below 1.3.0\n"},
      {"good, base64 text", read_file(p.dir / "release.pub.b64"), false, 0,
       "darwin-x86_64: 1.3.0 verified, would be offered to versions below 1.3.0\n"},
      {"other key", (p.dir / "other.pub.b64").string(), false, 1,
       "darwin-aarch64: 1.3.0 rejected: The signature was created with a different key than the one provided\n"},
      {"tampered archive", (p.dir / "release.pub").string(), true, 1,
       "darwin-aarch64: 1.3.0 rejected: The signature verification failed\n"},
  };
  const std::string original = read_file(p.archive());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string archive = original;
    if (row.tamper) archive[archive.size() / 2] ^= 0x01;
    write_file(p.archive(), archive);
    const RunResult r =
        release({"verify", p.manifest().string(), "--pubkey", row.pubkey, "--archive-dir", p.site.string()});
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("darwin-aarch64 application: would download https://downloads.example.com/r/Varlo-1.3.0.tar.gz"),
              std::string::npos)
        << r.out;
  }
}

TEST(ReleaseVerify, DownloadsOverHttpsWithTheGivenAuthority) {
  TempDir work;
  fs::create_directories(work / "root");
  HttpsServer server(work / "root", work.path());
  Published p(server.base_url() + "/releases");
  fs::create_directories(work / "root/releases");
  fs::copy(p.archive(), work / "root/releases/Varlo-1.3.0.tar.gz");
  fs::copy(p.manifest(), work / "root/releases/latest-darwin.json");
  const std::string manifest_url = server.base_url() + "/releases/latest-darwin.json";
  const std::string pub = (p.dir / "release.pub").string();

  const RunResult ok = release({"verify", manifest_url, "--pubkey", pub, "--cacert", server.ca_file().string()});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("darwin-aarch64: 1.3.0 verified"), std::string::npos) << ok.out;

  // Without the test authority the certificate is not trusted: verification stays on.
  const RunResult untrusted = release({"verify", manifest_url, "--pubkey", pub});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("cannot download " + manifest_url), std::string::npos) << untrusted.err;

  fs::remove(work / "root/releases/Varlo-1.3.0.tar.gz");
  const RunResult missing = release({"verify", manifest_url, "--pubkey", pub, "--cacert", server.ca_file().string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("darwin-aarch64: 1.3.0 not available: cannot download"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("status 404"), std::string::npos) << missing.out;
}

TEST(ReleaseVerify, SaysWhenTheApplicationFindsNoEntry) {
  Published p("https://downloads.example.com/r", {"linux-x86_64"});
  const RunResult r = release({"verify", p.manifest().string(), "--pubkey", (p.dir / "release.pub").string(),
                               "--archive-dir", p.site.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("linux-x86_64: 1.3.0 verified"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("darwin-aarch64 application: None of the fallback platforms "), std::string::npos) << r.out;
}

TEST(ReleaseVerify, RejectsUnreadableInput) {
  TempDir dir;
  make_plain_key(dir.path(), "release");
  write_file(dir / "not-json.json", "{");
  write_file(dir / "no-url.json", R"({"version": "1.0.0", "signature": "x"})");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const std::string pub = (dir / "release.pub").string();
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
  };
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
}  // namespace varlo::release::test
