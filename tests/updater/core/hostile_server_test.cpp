// Servers that lie, never stop, drip or hang: the release check and the download against the
// loopback HTTPS server, with releases signed by the real minisign tool.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "loopback_updater.h"
#include "test_minisign.h"
#include "varlo/base64.h"
#include "varlo/updater/updater.h"

namespace varlo::updater {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace varlo::test;  // the loopback server, the test CA, files and programs

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One archive and its signatures, each with its own trusted comment, made by minisign.
struct Signed {
  TempDir dir;
  std::filesystem::path archive;
  std::uint64_t size = 0;
  std::string pubkey;
  std::string v2_sized;    // "timestamp:..\tfile:..\tversion:2.0.0\tsize:N"
  std::string v1_sized;    // the same archive signed as version 1.0.0
  std::string understated; // version 2.0.0, size N - 1
  std::string plain;       // minisign's own kind of comment: no version, no size

  Signed() {
    const auto d = dir.path();
    archive = d / "varlo.tar.gz";
    write_file(archive, random_bytes(300000, 2));
    size = std::filesystem::file_size(archive);
    const auto key = MinisignKey::generate(d, "a");
    pubkey = base64::encode(key.public_key());
    int n = 0;
    auto sign = [&](const std::string& comment) {
      return base64::encode(key.sign(archive, d / ("s" + std::to_string(n++) + ".minisig"), comment));
    };
    const std::string head = "timestamp:1765800000\tfile:varlo.tar.gz\t";
    v2_sized = sign(head + "version:2.0.0\tsize:" + std::to_string(size));
    v1_sized = sign(head + "version:1.0.0\tsize:" + std::to_string(size));
    understated = sign(head + "version:2.0.0\tsize:" + std::to_string(size - 1));
    plain = sign("timestamp:1765800000\tfile:varlo.tar.gz\thashed");
  }
};

json manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return {{"version", version}, {"platforms", {{kPlatform, {{"url", url}, {"signature", signature}}}}}};
}

class HostileServer : public LoopbackUpdaterTest {
 protected:
  const Signed& release = made_once<Signed>();

  json archive_route(json extra = json::object()) const { return file_route(release.archive, extra); }

  Updater make_updater(const std::vector<std::string>& endpoints,
                       const std::function<void(UpdaterBuilder&)>& tweak = {}, const std::string& running = "1.2.1") {
    return updater_for({{"pubkey", release.pubkey}, {"endpoints", endpoints}}, running, tweak);
  }

  // The release check offers version 2.0.0 at `archive_path` with this signature.
  Update offered(const std::string& signature, const std::string& archive_path = "/varlo.tar.gz",
                 const std::function<void(UpdaterBuilder&)>& tweak = {}) {
    serve({{"/latest.json", {{"status", 200}, {"body", manifest("2.0.0", server.url(archive_path), signature).dump()}}}});
    auto update = make_updater({server.url("/latest.json")}, tweak).check();
    if (!update || !update->has_value()) {
      throw std::runtime_error("no update offered: " + (update ? std::string("none") : update.error().message()));
    }
    return std::move(**update);
  }
};

TEST_F(HostileServer, ManifestBodyIsCappedAtOneMebibyte) {
  const std::string good = manifest("2.0.0", "https://127.0.0.1:1/a.tar.gz", release.v2_sized).dump();
  // A valid manifest padded with blanks to exactly the limit, and one byte more.
  const std::string at_limit = good + std::string(kMiB - good.size(), ' ');
  serve({{"/at-limit", {{"status", 200}, {"body", at_limit}}},
         {"/over-limit", {{"status", 200}, {"body", at_limit + " "}}},
         {"/endless", {{"status", 200}, {"fault", "endless"}, {"body", "{\"notes\": \""}, {"filler", "spam"}}},
         {"/announced", {{"status", 200}, {"fault", "endless"}, {"content_length", 2 * kMiB}}},
         {"/good", {{"status", 200}, {"body", good}}}});

  auto accepted = make_updater({server.url("/at-limit")}).check();
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_TRUE(accepted->has_value());

  for (const char* path : {"/over-limit", "/endless", "/announced"}) {
    SCOPED_TRACE(path);
    server.clear_requests();
    // The check ends at once: the next endpoint is not asked.
    auto refused = make_updater({server.url(path), server.url("/good")}).check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::HttpClient);
    EXPECT_EQ(refused.error().message(), "error reading the response body from " + server.url(path) +
                                             ": the release manifest is larger than the limit of 1 MiB (1048576 bytes)");
    EXPECT_EQ(requests_for("/good"), 0);
  }
}

TEST_F(HostileServer, ArchiveStopsAtTheSignedSizeOrTheCompiledLimit) {
  const auto size = release.size;
  const std::string stated = "the archive is larger than the " + std::to_string(size) + " bytes its signature states";
  struct Case {
    const char* name;
    json route;
    std::string signature;
    std::optional<std::uint64_t> max_release_bytes;  // builder option; none: the default
    std::string failure;                             // end of the HttpClient message; empty: success
  };
  const Case cases[] = {
      {"signed size, honest server", archive_route(), release.v2_sized, std::nullopt, ""},
      {"signed size, honest server without length", archive_route({{"fault", "no_length"}}), release.v2_sized,
       std::nullopt, ""},
      {"signed size, more bytes announced", archive_route({{"extra_bytes", 1}}), release.v2_sized, std::nullopt,
       stated},
      {"signed size, more bytes without length", archive_route({{"extra_bytes", 1}, {"fault", "no_length"}}),
       release.v2_sized, std::nullopt, stated},
      {"signed size, endless", archive_route({{"fault", "endless"}}), release.v2_sized, std::nullopt, stated},
      {"signed size understated", archive_route({{"fault", "chunked"}}), release.understated, std::nullopt,
       "the archive is larger than the " + std::to_string(size - 1) + " bytes its signature states"},
      {"signed size wins over a smaller limit", archive_route(), release.v2_sized, size - 1, ""},
      {"no signed size, within the limit", archive_route(), release.plain, size, ""},
      {"no signed size, over the limit", archive_route({{"fault", "no_length"}}), release.plain, size - 1,
       "the archive is larger than the limit of " + std::to_string(size - 1) + " bytes"},
      {"no signed size, endless", archive_route({{"fault", "endless"}}), release.plain, 4 * kMiB,
       "the archive is larger than the limit of " + std::to_string(4 * kMiB) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update update = offered(c.signature, "/archive", [&](UpdaterBuilder& b) {
      if (c.max_release_bytes) b.max_release_bytes(*c.max_release_bytes);
    });
    serve({{"/archive", c.route}});
    std::uint64_t seen = 0;
    int finished = 0;
    auto bytes = update.download([&](std::size_t n, std::optional<std::uint64_t>) { seen += n; },
                                 [&] { ++finished; });
    if (c.failure.empty()) {
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(bytes->size(), size);
      continue;
    }
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient);
    EXPECT_EQ(bytes.error().message(), "error reading the response body from " + server.url("/archive") + ": " +
                                           c.failure);
    EXPECT_LE(seen, c.max_release_bytes && c.signature == release.plain ? *c.max_release_bytes : size);
    EXPECT_EQ(finished, 0);
  }
}

TEST_F(HostileServer, SignedVersionMustBeTheOfferedOne) {
  serve({{"/rollback.json", {{"status", 200}, {"body", manifest("9.9.9", server.url("/varlo.tar.gz"), release.v1_sized).dump()}}},
         {"/v-prefix.json", {{"status", 200}, {"body", manifest("v2.0.0", server.url("/varlo.tar.gz"), release.v2_sized).dump()}}},
         {"/unversioned.json", {{"status", 200}, {"body", manifest("9.9.9", server.url("/varlo.tar.gz"), release.plain).dump()}}},
         {"/varlo.tar.gz", archive_route()}});

  // A validly signed old archive offered as a new version: refused by the check, nothing fetched.
  auto rollback = make_updater({server.url("/rollback.json")}, {}, "2.0.0").check();
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().kind(), ErrorKind::SignatureInvalid);
  EXPECT_EQ(rollback.error().message(),
            "The release signature is for version 1.0.0, but the release manifest offers version 9.9.9");
  EXPECT_EQ(requests_for("/varlo.tar.gz"), 0);

  for (const char* path : {"/v-prefix.json", "/unversioned.json"}) {
    SCOPED_TRACE(path);
    auto checked = make_updater({server.url(path)}).check();
    ASSERT_TRUE(checked) << checked.error().message();
    ASSERT_TRUE(checked->has_value());
    auto bytes = (*checked)->download();
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), release.size);
  }

  // An Update whose version was changed after the check is refused by the download, before any request.
  Update update = offered(release.v2_sized);
  serve({{"/varlo.tar.gz", archive_route()}});
  server.clear_requests();
  update.version = "2.0.1";
  auto changed = update.download();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "The release signature is for version 2.0.0, but the release manifest offers version 2.0.1");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HostileServer, DrippingAndSilentServersAreEnded) {
  const auto slow = [](UpdaterBuilder& b) { b.connect_timeout(500ms).low_speed_limit(1024, 1s); };
  const std::string good = manifest("2.0.0", server.url("/varlo.tar.gz"), release.v2_sized).dump();
  serve({{"/drip.json", {{"status", 200}, {"fault", "drip"}, {"body", good}, {"drip_seconds", 0.3}}},
         {"/good.json", {{"status", 200}, {"body", good}}}});

  // A dripping endpoint is a request without an answer: the next endpoint still counts.
  auto dripped = make_updater({server.url("/drip.json")}, slow).check();
  ASSERT_FALSE(dripped);
  EXPECT_EQ(dripped.error().kind(), ErrorKind::HttpClient);
  auto then_good = make_updater({server.url("/drip.json"), server.url("/good.json")}, slow).check();
  ASSERT_TRUE(then_good) << then_good.error().message();
  EXPECT_TRUE(then_good->has_value());

  // A listener that never answers the TLS handshake.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";
  auto unanswered = make_updater({silent_url}, slow).check();
  close(silent);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().kind(), ErrorKind::HttpClient);
  EXPECT_EQ(unanswered.error().message().rfind("error sending request for url (" + silent_url + "): ", 0), 0u)
      << unanswered.error().message();

  // The download of an archive that drips in after its head.
  Update update = offered(release.v2_sized, "/varlo.tar.gz", slow);
  serve({{"/varlo.tar.gz", archive_route({{"fault", "drip"}, {"drip_seconds", 0.3}})}});
  auto bytes = update.download();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient);
}

TEST_F(HostileServer, EmptyLocationIsAResponseWithoutRedirect) {
  const std::string good = manifest("2.0.0", server.url("/empty-location"), release.v2_sized).dump();
  serve({{"/empty-location", {{"status", 302}, {"headers", {{"Location", ""}}}}},
         {"/blank-location", {{"status", 301}, {"headers", {{"Location", "  "}}}}},
         {"/good.json", {{"status", 200}, {"body", good}}}});
  // The check records nothing for it: alone there is no release, before a good endpoint an update.
  auto alone = make_updater({server.url("/empty-location"), server.url("/blank-location")}).check();
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind(), ErrorKind::NoRelease);
  auto then_good = make_updater({server.url("/empty-location"), server.url("/good.json")}).check();
  ASSERT_TRUE(then_good) << then_good.error().message();
  ASSERT_TRUE(then_good->has_value());

  auto download = (*then_good)->download();
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().kind(), ErrorKind::TransferFailed);
  EXPECT_EQ(download.error().message(), "`Download request failed with status: 302 Found`");
}

TEST_F(HostileServer, CredentialsNeverAppearInMessages) {
  const std::string port = std::to_string(server.port());
  const std::string secret_manifest = "https://alice:s3cret@127.0.0.1:" + port + "/big.json";
  serve({{"/big.json", {{"status", 200}, {"fault", "endless"}}}});
  struct Case {
    const char* name;
    std::function<std::string()> message;
    std::string shown;  // the address as the message must show it
  };
  const Case cases[] = {
      {"endpoint refused", [&] { return make_updater({"https://alice:s3cret@127.0.0.1:1/x.json"}).check().error().message(); },
       "https://127.0.0.1:1/x.json"},
      {"manifest too large", [&] { return make_updater({secret_manifest}).check().error().message(); },
       server.url("/big.json")},
      {"proxy with an unsupported scheme",
       [&] {
         return make_updater({server.url("/big.json")}, [](UpdaterBuilder& b) {
                  b.proxy(Url::parse("ftp://bob:hunter2@127.0.0.1:1").value());
                }).check().error().message();
       },
       "ftp://127.0.0.1:1/"},
      {"archive cut off",
       [&] {
         Update update = offered(release.v2_sized);
         update.download_url = Url::parse("https://carol:pa55@127.0.0.1:" + port + "/cut").value();
         serve({{"/cut", archive_route({{"fault", "reset"}})}});
         return update.download().error().message();
       },
       server.url("/cut")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = c.message();
    for (const char* secret : {"alice", "s3cret", "bob", "hunter2", "carol", "pa55"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
    EXPECT_NE(message.find(c.shown), std::string::npos) << message;
  }
}

TEST_F(HostileServer, ExceptionsInCallbacksBecomeErrors) {
  Update update = offered(release.v2_sized);
  serve({{"/varlo.tar.gz", archive_route()}});
  auto bytes = update.download([](std::size_t, std::optional<std::uint64_t>) { throw std::bad_alloc(); });
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient);
  EXPECT_EQ(bytes.error().message(), "error reading the response body from " + server.url("/varlo.tar.gz") +
                                         ": out of memory");
}

}  // namespace
}  // namespace varlo::updater
