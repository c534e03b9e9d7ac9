// The download end to end: a real tar.gz archive signed by the minisign tool, offered by a
// release check and fetched over loopback HTTPS, then every way a download can go wrong.

#include <gtest/gtest.h>

#include <cstring>

#include "loopback_updater.h"
#include "test_minisign.h"
#include "varlo/base64.h"
#include "varlo/updater/updater.h"

namespace varlo::updater {
namespace {

using nlohmann::json;
using namespace varlo::test;  // the loopback server, the test CA, files and programs

// Keys, an archive and its signatures, made once for the whole program by the real tools.
struct Release {
  TempDir dir;
  std::string pubkey;            // base64 of the public-key file of key A
  std::string signature;         // base64 of A's prehashed signature of the archive
  std::string legacy_signature;  // base64 of A's legacy signature
  std::string other_signature;   // base64 of key B's signature
  std::string comment_changed;   // A's signature with its trusted comment altered
  std::filesystem::path archive;
  std::filesystem::path tampered;  // the archive with one byte changed

  Release() {
    const auto d = dir.path();
    write_file(d / "Varlo.app/Contents/MacOS/varlo", random_bytes(700000, 1));
    archive = d / "varlo.tar.gz";
    const auto tar = run_program({"tar", "-C", d.string(), "-czf", archive.string(), "Varlo.app"});
    if (tar.status != 0) throw std::runtime_error("tar failed: " + tar.err);
    const auto a = MinisignKey::generate(d, "a");
    const auto b = MinisignKey::generate(d, "b");
    pubkey = base64::encode(a.public_key());
    const std::string text = a.sign(archive, d / "a.minisig", "varlo 2.0.0");
    signature = base64::encode(text);
    legacy_signature = base64::encode(a.sign(archive, d / "a-legacy.minisig", "varlo 2.0.0", true));
    other_signature = base64::encode(b.sign(archive, d / "b.minisig", "varlo 2.0.0"));
    std::string changed = text;
    changed.replace(changed.find("varlo 2.0.0"), 11, "varlo 9.9.9");
    comment_changed = base64::encode(changed);

    std::string bytes = read_file(archive);
    bytes[bytes.size() / 2] ^= 0x01;
    tampered = d / "tampered.tar.gz";
    write_file(tampered, bytes);
  }
};

class DownloadTest : public LoopbackUpdaterTest {
 protected:
  const Release& release = made_once<Release>();

  // Runs the release check against a manifest that points at `archive_path` on the server.
  Update offered_update(const std::string& archive_path, const std::function<void(UpdaterBuilder&)>& tweak = {}) {
    json manifest = {
        {"version", "2.0.0"},
        {"platforms", {{kPlatform, {{"url", server.url(archive_path)}, {"signature", release.signature}}}}}};
    serve({{"/latest.json", {{"status", 200}, {"body", manifest.dump()}}},
           {"/varlo.tar.gz", file_route(release.archive)}});
    auto update =
        updater_for({{"pubkey", release.pubkey}, {"endpoints", {server.url("/latest.json")}}}, "1.2.1", tweak).check();
    if (!update || !update->has_value()) throw std::runtime_error("no update offered");
    return std::move(**update);
  }
};

// Progress as the callbacks saw it.
struct Progress {
  std::uint64_t bytes = 0;
  int chunks = 0;
  int finished = 0;
  std::vector<std::optional<std::uint64_t>> totals;

  ChunkCallback on_chunk() {
    return [this](std::size_t length, std::optional<std::uint64_t> total) {
      bytes += length;
      ++chunks;
      if (totals.empty() || totals.back() != total) totals.push_back(total);
    };
  }
  FinishCallback on_finish() {
    return [this] { ++finished; };
  }
};

TEST_F(DownloadTest, CheckThenDownloadReturnsTheVerifiedArchive) {
  Update update = offered_update("/varlo.tar.gz");
  server.clear_requests();
  Progress progress;
  auto bytes = update.download(progress.on_chunk(), progress.on_finish());
  ASSERT_TRUE(bytes) << bytes.error().message();

  const std::string expected = read_file(release.archive);
  ASSERT_EQ(bytes->size(), expected.size());
  EXPECT_EQ(std::memcmp(bytes->bytes().data(), expected.data(), expected.size()), 0);
  EXPECT_EQ(progress.bytes, expected.size());
  EXPECT_GT(progress.chunks, 1);
  EXPECT_EQ(progress.totals, std::vector<std::optional<std::uint64_t>>{expected.size()});
  EXPECT_EQ(progress.finished, 1);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header_of(requests[0], "Accept"), "application/octet-stream");
  EXPECT_EQ(header_of(requests[0], "User-Agent"), "varlo-updater/1.2.1");  // the application's version
}

TEST_F(DownloadTest, OutcomesOfTheTransferAndTheSignature) {
  Update offered = offered_update("/varlo.tar.gz");
  const auto size = std::filesystem::file_size(release.archive);
  struct Case {
    const char* name;
    json route;
    std::string signature;
    std::optional<ErrorKind> kind;  // none: success
    std::string message;            // exact, when not empty
    int finished;                   // completion callbacks expected
  };
  const Case cases[] = {
      {"legacy signature", file_route(release.archive), release.legacy_signature, std::nullopt, "", 1},
      {"chunked body without length", file_route(release.archive, {{"fault", "chunked"}}), release.signature,
       std::nullopt, "", 1},
      {"body until close without length", file_route(release.archive, {{"fault", "no_length"}}), release.signature,
       std::nullopt, "", 1},
      {"length with a plus sign", file_route(release.archive, {{"content_length", "+" + std::to_string(size)}}),
       release.signature, std::nullopt, "", 1},
      {"404", {{"status", 404}, {"body", "missing"}}, release.signature, ErrorKind::TransferFailed,
       "`Download request failed with status: 404 Not Found`", 0},
      {"503", {{"status", 503}}, release.signature, ErrorKind::TransferFailed,
       "`Download request failed with status: 503 Service Unavailable`", 0},
      {"unknown status", {{"status", 599}}, release.signature, ErrorKind::TransferFailed,
       "`Download request failed with status: 599 <unknown status code>`", 0},
      {"redirect without a location", {{"status", 302}}, release.signature, ErrorKind::TransferFailed,
       "`Download request failed with status: 302 Found`", 0},
      {"one byte of the archive changed", file_route(release.tampered), release.signature,
       ErrorKind::SignatureInvalid, "The signature verification failed", 1},
      // The key id and the trusted comment are checked before anything is fetched.
      {"signed with another key", file_route(release.archive), release.other_signature, ErrorKind::SignatureInvalid,
       "The signature was created with a different key than the one provided", 0},
      {"trusted comment changed", file_route(release.archive), release.comment_changed, ErrorKind::SignatureInvalid,
       "The signature verification failed", 0},
      {"signature not base64", file_route(release.archive), "not base64!", ErrorKind::SignatureBase64, "", 0},
      {"connection reset mid-body", file_route(release.archive, {{"fault", "reset"}}), release.signature,
       ErrorKind::HttpClient, "", 0},
      {"fewer bytes than Content-Length", file_route(release.archive, {{"fault", "short"}}), release.signature,
       ErrorKind::HttpClient, "", 0},
      {"not HTTP at all", {{"fault", "garbage"}}, release.signature, ErrorKind::HttpClient, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_routes({{"routes", {{"/case", c.route}}}});
    Update update = offered;
    update.download_url = Url::parse(server.url("/case")).value();
    update.signature = c.signature;
    Progress progress;
    auto bytes = update.download(progress.on_chunk(), progress.on_finish());
    EXPECT_EQ(progress.finished, c.finished);
    if (!c.kind) {
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(bytes->size(), size);
      continue;
    }
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), *c.kind) << bytes.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(bytes.error().message(), c.message);
    }
  }
}

TEST_F(DownloadTest, HeadersTimeoutAndRedirects) {
  using namespace std::chrono_literals;
  Update update = offered_update("/varlo.tar.gz", [](UpdaterBuilder& b) {
    ASSERT_TRUE(b.header("Accept", "application/x-gzip"));
    b.timeout(2s);
  });
  HttpsServer plain({}, {}, {{"default", file_route(release.archive)}});
  server.set_routes({{"routes",
                      {{"/moved", {{"status", 307}, {"redirect", server.url("/varlo.tar.gz")}}},
                       {"/varlo.tar.gz", file_route(release.archive)},
                       {"/downgrade", {{"status", 302}, {"redirect", plain.url("/varlo.tar.gz")}}},
                       {"/stall", file_route(release.archive, {{"fault", "stall"}, {"stall_seconds", 30}})}}}});
  auto at = [&](const std::string& path) {
    Update copy = update;
    copy.download_url = Url::parse(server.url(path)).value();
    return copy.download();
  };

  server.clear_requests();
  auto moved = at("/moved");
  ASSERT_TRUE(moved) << moved.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(header_of(request, "Accept"), "application/x-gzip");

  auto downgrade = at("/downgrade");
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().kind(), ErrorKind::HttpClient);
  EXPECT_TRUE(plain.requests().empty());

  auto stalled = at("/stall");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::HttpClient);
}

TEST_F(DownloadTest, PlainHttpArchiveHonoursUpperCaseHttpProxy) {
  // libcurl alone reads only the lower-case http_proxy for plain http; the upper-case form counts too.
  ConnectProxy proxy;
  HttpsServer plain({}, {}, {{"default", file_route(release.archive)}});
  Update update = offered_update("/varlo.tar.gz");
  update.download_url = Url::parse(plain.url("/varlo.tar.gz")).value();
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv all_lower("all_proxy", std::nullopt);
  ScopedEnv all_upper("ALL_PROXY", std::nullopt);
  ScopedEnv no_lower("no_proxy", std::nullopt);
  ScopedEnv no_upper("NO_PROXY", std::nullopt);
  ScopedEnv cgi("REQUEST_METHOD", std::nullopt);
  ScopedEnv upper("HTTP_PROXY", proxy.url());

  // The test proxy answers plain-http requests with 405, which shows they went through it.
  auto via_proxy = update.download();
  ASSERT_FALSE(via_proxy);
  EXPECT_EQ(via_proxy.error().message(), "`Download request failed with status: 405 Method Not Allowed`");
  EXPECT_EQ(proxy.connects(), std::vector<std::string>{"GET " + plain.url("/varlo.tar.gz")});

  update.request.proxy_disabled = true;
  auto direct = update.download();
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(proxy.connects().size(), 1u);
}

}  // namespace
}  // namespace varlo::updater
