// Key files and signatures exchanged with the real minisign tool in both directions.
#include <gtest/gtest.h>

#include <string>

#include "minisign_tool.h"
#include "varlo/minisign.h"

namespace {

namespace ms = varlo::minisign;
using varlo::test::minisign;
using varlo::test::read_file;
using varlo::test::write_file;

// Key-derivation limits passed each time these tests write a secret key file, encrypted or not.
constexpr ms::KdfLimits cheap{32768, 16777216};

// A view of the string's bytes without a copy; it is valid only while s lives.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class MinisignInterop : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test gets its own TempDir holding data.bin.
  void SetUp() override {
    data_ = varlo::test::random_bytes(200000, 3);
    write_file(dir_ / "data.bin", data_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  varlo::test::TempDir dir_;
  std::string data_;
};

TEST_F(MinisignInterop, OurVerifierAcceptsMinisignSignatures) {
  // -G -W makes minisign generate a key pair without a password.
  ASSERT_EQ(minisign({"-G", "-W", "-p", path("k.pub"), "-s", path("k.key")}).status, 0);
  const struct {
    const char* name;
    bool legacy;
    ms::SignatureAlgorithm algorithm;
  } cases[] = {{"prehashed", false, ms::SignatureAlgorithm::Prehashed},
               {"legacy", true, ms::SignatureAlgorithm::Legacy}};
  auto key = ms::read_public_key_file(read_file(dir_ / "k.pub"));
  ASSERT_TRUE(key) << key.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "-S", "-s", path("k.key"), "-m", path("data.bin"), "-x", path("data.sig"), "-t", "version 2.0.0"};
    // -l makes minisign write a legacy (not prehashed) signature; the parsed algorithm must match
    // the case.
    if (c.legacy) args.push_back("-l");
    const auto signed_ = minisign(args);
    ASSERT_EQ(signed_.status, 0) << signed_.out;
    auto sig = ms::read_signature_file(read_file(dir_ / "data.sig"));
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(sig->algorithm, c.algorithm);
    EXPECT_EQ(sig->trusted_comment, "version 2.0.0");
    // Verification runs over the in-memory data_, not the file minisign signed, so both must hold
    // the same bytes.
    auto ok = ms::verify(*key, *sig, bytes(data_));
    EXPECT_TRUE(ok) << ok.error().message;
  }
}

TEST_F(MinisignInterop, MinisignVerifiesOurKeysAndSignatures) {
  auto keys = ms::generate_key_pair();
  ASSERT_TRUE(keys);
  write_file(dir_ / "ours.pub", ms::write_public_key_file(keys->public_key));
  for (auto algorithm : {ms::SignatureAlgorithm::Prehashed, ms::SignatureAlgorithm::Legacy}) {
    const bool prehashed = algorithm == ms::SignatureAlgorithm::Prehashed;
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    auto sig = ms::sign(bytes(data_), keys->secret_key, {algorithm, "from the tests", "file:data.bin\tversion:1"});
    ASSERT_TRUE(sig);
    write_file(dir_ / "data.sig", ms::write_signature_file(*sig));

    std::vector<std::string> args = {"-V", "-p", path("ours.pub"), "-m", path("data.bin"), "-x", path("data.sig")};
    // -H makes minisign require a prehashed signature, so it is added only for that case.
    if (prehashed) args.push_back("-H");
    const auto verified = minisign(args);
    EXPECT_EQ(verified.status, 0) << verified.out;
    // The tab inside the trusted comment must come through minisign's output unchanged.
    EXPECT_NE(verified.out.find("Trusted comment: file:data.bin\tversion:1"), std::string::npos);
    // The same through the 56-character key line.
    EXPECT_EQ(
        minisign({"-Vq", "-P", ms::public_key_line(keys->public_key), "-m", path("data.bin"), "-x", path("data.sig")})
            .status,
        0);
    // And minisign is not simply saying yes.
    write_file(dir_ / "other.bin", data_ + "x");
    // One appended byte changes the data, so a nonzero status here shows the check really runs.
    EXPECT_NE(minisign({"-Vq", "-p", path("ours.pub"), "-m", path("other.bin"), "-x", path("data.sig")}).status, 0);
  }
}

TEST_F(MinisignInterop, MinisignSignsWithOurSecretKeyFiles) {
  auto keys = ms::generate_key_pair();
  ASSERT_TRUE(keys);
  // Spaces and non-ASCII bytes test that the password reaches minisign unaltered through stdin.
  const std::string password = "pass word \xc3\xa9";
  const struct {
    const char* name;
    std::optional<std::string_view> password;
  } cases[] = {{"encrypted", password}, {"unencrypted", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = ms::write_secret_key_file(keys->secret_key, c.password, cheap);
    ASSERT_TRUE(file);
    write_file(dir_ / "ours.key", file->view());
    // minisign reads the password as a line on stdin; an unencrypted key needs no input.
    const std::string stdin_text = c.password ? std::string(*c.password) + "\n" : "";

    const auto signed_ =
        minisign({"-S", "-s", path("ours.key"), "-m", path("data.bin"), "-x", path("data.sig")}, stdin_text);
    ASSERT_EQ(signed_.status, 0) << signed_.out;
    auto sig = ms::read_signature_file(read_file(dir_ / "data.sig"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(ms::verify(keys->public_key, *sig, bytes(data_)));

    // minisign recreates our public key file from our secret key file.
    const auto recreated = minisign({"-R", "-f", "-s", path("ours.key"), "-p", path("re.pub")}, stdin_text);
    ASSERT_EQ(recreated.status, 0) << recreated.out;
    auto re = ms::read_public_key_file(read_file(dir_ / "re.pub"));
    ASSERT_TRUE(re);
    EXPECT_EQ(*re, keys->public_key);
  }
  // A wrong password is refused by minisign too.
  auto file = ms::write_secret_key_file(keys->secret_key, password, cheap);
  write_file(dir_ / "ours.key", file->view());
  EXPECT_NE(minisign({"-S", "-s", path("ours.key"), "-m", path("data.bin")}, "wrong\n").status, 0);
}

// Signs with a key, and minisign must verify the result against the public key file.
void expect_minisign_accepts_our_signature(const ms::SecretKey& key, const std::string& data, const std::string& dir,
                                           const std::string& pub_file) {
  // The algorithm is left at its default while -H is passed below, so minisign accepts only if
  // that default signature is prehashed.
  auto sig = ms::sign(bytes(data), key, {.trusted_comment = "signed by varlo"});
  ASSERT_TRUE(sig);
  write_file(dir + "/data.sig", ms::write_signature_file(*sig));
  const auto verified = minisign({"-V", "-H", "-p", pub_file, "-m", dir + "/data.bin", "-x", dir + "/data.sig"});
  EXPECT_EQ(verified.status, 0) << verified.out;
}

TEST_F(MinisignInterop, WeSignWithMinisignsUnencryptedKey) {
  // minisign leaves the checksum of such a key all zero.
  ASSERT_EQ(minisign({"-G", "-W", "-p", path("k.pub"), "-s", path("k.key")}).status, 0);
  const std::string file = read_file(dir_ / "k.key");
  // A -W key reads with no password.
  EXPECT_EQ(ms::secret_key_file_is_encrypted(file).value(), false);
  auto key = ms::read_secret_key_file(file, std::nullopt);
  ASSERT_TRUE(key) << key.error().message;
  auto pub = ms::read_public_key_file(read_file(dir_ / "k.pub"));
  ASSERT_TRUE(pub);
  // The public key derived from the secret key must equal minisign's own public key file.
  EXPECT_EQ(key->public_key(), *pub);
  expect_minisign_accepts_our_signature(*key, data_, dir_.path().string(), path("k.pub"));
}

// Encrypted by `minisign -G` at its full scrypt cost (1 GiB, several seconds of CPU): one read.
TEST_F(MinisignInterop, WeDecryptMinisignsEncryptedKey) {
  // The fixture is read rather than generated because minisign encrypts at full cost;
  // VARLO_SOURCE_DIR joins the path by string concatenation.
  const std::string fixtures = VARLO_SOURCE_DIR "/tests/lib/minisign/fixtures/";
  const std::string file = read_file(fixtures + "minisign-made-test-only.key");
  EXPECT_EQ(ms::secret_key_file_is_encrypted(file).value(), true);
  auto key = ms::read_secret_key_file(file, "fixture password");
  ASSERT_TRUE(key) << key.error().message;
  auto pub = ms::read_public_key_file(read_file(fixtures + "minisign-made-test-only.pub"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(key->public_key(), *pub);
  expect_minisign_accepts_our_signature(*key, data_, dir_.path().string(), fixtures + "minisign-made-test-only.pub");
}

}  // namespace
