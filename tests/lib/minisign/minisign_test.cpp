#include "varlo/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "minisign_tool.h"
#include "varlo/base64.h"

namespace {

namespace ms = varlo::minisign;
using ms::Errc;
using varlo::test::random_bytes;

constexpr ms::KdfLimits cheap{32768, 16777216};  // libsodium's minimum scrypt cost

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string to_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string hex(std::span<const std::uint8_t> data) {
  std::string out;
  char buf[3];
  for (auto b : data) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

ms::KeyPair make_keys() {
  auto keys = ms::generate_key_pair();
  if (!keys) throw std::runtime_error(keys.error().message);
  return std::move(*keys);
}

TEST(MinisignKeys, PublicKeyFileHasMinisignsLayoutAndReadsBack) {
  const auto keys = make_keys();
  const std::string file = ms::write_public_key_file(keys.public_key);
  EXPECT_EQ(file, "untrusted comment: minisign public key " + ms::key_id_hex(keys.public_key.key_id) + "\n" +
                      ms::public_key_line(keys.public_key) + "\n");
  EXPECT_EQ(ms::public_key_line(keys.public_key).size(), 56u);
  EXPECT_EQ(ms::public_key_file_base64(keys.public_key).size(), 152u);

  for (const std::string& text : {file, to_crlf(file), file + "extra line\n"}) {
    SCOPED_TRACE(text);
    auto read = ms::read_public_key_file(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, keys.public_key);
  }
  auto from_b64 = ms::read_public_key_file_base64(ms::public_key_file_base64(keys.public_key));
  ASSERT_TRUE(from_b64);
  EXPECT_EQ(*from_b64, keys.public_key);
  EXPECT_EQ(keys.secret_key.public_key(), keys.public_key);
}

TEST(MinisignKeys, KeyIdIsPrintedAsMinisignDoes) {
  // The fixture's file comment was written by the minisign tool.
  const auto file =
      varlo::test::read_file(VARLO_SOURCE_DIR "/tests/lib/minisign/fixtures/minisign-made-test-only.pub");
  auto key = ms::read_public_key_file(file);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(file.substr(0, file.find('\n')), "untrusted comment: minisign public key " + ms::key_id_hex(key->key_id));
}

TEST(MinisignKeys, SecretKeyFilesRoundTripWithAndWithoutPassword) {
  const auto keys = make_keys();
  auto plain = ms::write_secret_key_file(keys.secret_key, std::nullopt);
  ASSERT_TRUE(plain);
  auto encrypted = ms::write_secret_key_file(keys.secret_key, "s3cret pass", cheap);
  ASSERT_TRUE(encrypted);

  EXPECT_EQ(ms::secret_key_file_is_encrypted(plain->view()).value(), false);
  EXPECT_EQ(ms::secret_key_file_is_encrypted(encrypted->view()).value(), true);
  // The secret key must not appear in the clear in an encrypted file.
  const std::string_view enc = encrypted->view();
  const auto line = enc.substr(enc.find('\n') + 1, enc.rfind('\n') - enc.find('\n') - 1);
  const auto blob = varlo::base64::decode(line);
  ASSERT_TRUE(blob);
  const auto sk = keys.secret_key.bytes();
  EXPECT_EQ(blob->find(std::string(reinterpret_cast<const char*>(sk.data()), 32)), std::string::npos);

  struct Case {
    const char* name;
    std::string_view file;
    std::optional<std::string_view> password;
    std::optional<Errc> error;
  };
  const Case cases[] = {
      {"plain, no password", plain->view(), std::nullopt, std::nullopt},
      {"plain, password ignored", plain->view(), "whatever", std::nullopt},
      {"encrypted, right password", encrypted->view(), "s3cret pass", std::nullopt},
      {"encrypted, no password", encrypted->view(), std::nullopt, Errc::PasswordRequired},
      {"encrypted, wrong password", encrypted->view(), "s3cret pasS", Errc::WrongPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ms::read_secret_key_file(c.file, c.password);
    if (c.error) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().code, *c.error);
      continue;
    }
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->key_id(), keys.secret_key.key_id());
    EXPECT_EQ(hex(key->bytes()), hex(keys.secret_key.bytes()));
  }
}

TEST(MinisignKeys, DamagedSecretKeyFilesAreRejected) {
  const auto keys = make_keys();
  auto plain = ms::write_secret_key_file(keys.secret_key, std::nullopt);
  ASSERT_TRUE(plain);
  const std::string file(plain->view());
  const std::string comment = file.substr(0, file.find('\n') + 1);
  auto blob = varlo::base64::decode(file.substr(comment.size(), file.size() - comment.size() - 1)).value();
  auto with_blob = [&](std::string b) { return comment + varlo::base64::encode(b) + "\n"; };
  auto changed = [&](std::size_t at, char c) {
    std::string b = blob;
    b[at] = c;
    return with_blob(b);
  };
  const std::pair<std::string, Errc> cases[] = {
      {"", Errc::InvalidEncoding},
      {comment, Errc::InvalidEncoding},
      {with_blob(blob.substr(1)), Errc::InvalidEncoding},
      {comment + "not base64\n", Errc::InvalidEncoding},
      {changed(1, 'D'), Errc::UnsupportedAlgorithm},                            // secret keys are "Ed" only
      {changed(2, 'X'), Errc::UnsupportedKeyFormat},                            // key derivation algorithm
      {changed(4, 'X'), Errc::UnsupportedKeyFormat},                            // checksum algorithm
      {changed(100, static_cast<char>(blob[100] ^ 1)), Errc::InvalidEncoding},  // checksum mismatch
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    auto key = ms::read_secret_key_file(text, std::nullopt);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, code) << key.error().message;
  }
}

TEST(MinisignSign, SignaturesVerifyAndCatchEveryChange) {
  const auto keys = make_keys();
  const auto other = make_keys();
  const std::string data = random_bytes(10000, 1);
  for (auto algorithm : {ms::SignatureAlgorithm::Prehashed, ms::SignatureAlgorithm::Legacy}) {
    SCOPED_TRACE(algorithm == ms::SignatureAlgorithm::Prehashed ? "prehashed" : "legacy");
    auto sig = ms::sign(bytes(data), keys.secret_key, {algorithm, "untrusted words", "timestamp:1\tfile:a.tar.gz"});
    ASSERT_TRUE(sig) << sig.error().message;

    const std::string file = ms::write_signature_file(*sig);
    const auto lines = file.substr(0, file.find('\n'));
    EXPECT_EQ(lines, "untrusted comment: untrusted words");
    EXPECT_NE(file.find("\ntrusted comment: timestamp:1\tfile:a.tar.gz\n"), std::string::npos);

    for (const std::string& text : {file, to_crlf(file)}) {
      auto read = ms::read_signature_file(text);
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->algorithm, algorithm);
      EXPECT_EQ(read->trusted_comment, "timestamp:1\tfile:a.tar.gz");
      EXPECT_EQ(read->untrusted_comment, "untrusted words");
      EXPECT_TRUE(ms::verify(keys.public_key, *read, bytes(data)));
    }

    std::string altered = data;
    altered[5000] ^= 0x20;
    EXPECT_EQ(ms::verify(keys.public_key, *sig, bytes(altered)).error().code, Errc::VerificationFailed);
    EXPECT_EQ(ms::verify(other.public_key, *sig, bytes(data)).error().code, Errc::UnexpectedKeyId);
    auto other_with_same_id = other.public_key;
    other_with_same_id.key_id = keys.public_key.key_id;
    EXPECT_EQ(ms::verify(other_with_same_id, *sig, bytes(data)).error().code, Errc::VerificationFailed);
    auto comment_changed = *sig;
    comment_changed.trusted_comment += "x";
    EXPECT_EQ(ms::verify(keys.public_key, comment_changed, bytes(data)).error().code, Errc::VerificationFailed);
    auto global_changed = *sig;
    global_changed.global_signature[0] ^= 1;
    EXPECT_EQ(ms::verify(keys.public_key, global_changed, bytes(data)).error().code, Errc::VerificationFailed);
    // The untrusted comment is not covered by anything.
    auto untrusted_changed = *sig;
    untrusted_changed.untrusted_comment = "anything";
    EXPECT_TRUE(ms::verify(keys.public_key, untrusted_changed, bytes(data)));
  }
}

TEST(MinisignSign, StreamedDigestMatchesTheOneShotHash) {
  const auto keys = make_keys();
  const std::string data = random_bytes(100000, 2);
  ms::Blake2b512 hasher;
  for (std::size_t at = 0; at < data.size(); at += 7777) hasher.update(bytes(data.substr(at, 7777)));
  const auto digest = hasher.finish();
  EXPECT_EQ(hex(digest), hex(ms::blake2b512(bytes(data))));
  EXPECT_EQ(hex(ms::blake2b512(bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");

  auto sig = ms::sign_digest(digest, keys.secret_key, {.trusted_comment = "t"});
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ms::verify(keys.public_key, *sig, bytes(data)));
  EXPECT_TRUE(ms::verify_digest(keys.public_key, *sig, digest));
}

TEST(MinisignSign, CommentsMustBeOneLine) {
  const auto keys = make_keys();
  const ms::SignOptions bad[] = {
      {.trusted_comment = "two\nlines"},
      {.trusted_comment = "carriage\rreturn"},
      {.untrusted_comment = "two\nlines", .trusted_comment = ""},
      {.trusted_comment = std::string(9000, 'x')},
  };
  for (const auto& options : bad) {
    auto sig = ms::sign(bytes("data"), keys.secret_key, options);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().code, Errc::InvalidComment);
  }
}

// Files that are not minisign data: what each reader reports.
TEST(MinisignRead, MalformedFilesGetTheirError) {
  const auto keys = make_keys();
  auto sig = ms::sign(bytes("data"), keys.secret_key, {.trusted_comment = "t"});
  ASSERT_TRUE(sig);
  const std::string sig_file = ms::write_signature_file(*sig);
  const std::string key_file = ms::write_public_key_file(keys.public_key);
  auto line = [](const std::string& text, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  auto replace_line = [&](const std::string& text, int n, const std::string& with) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += (i == n ? with : line(text, i)) + "\n";
    return out;
  };
  auto recoded = [&](const std::string& text, int n, auto change) {
    auto b = varlo::base64::decode(line(text, n)).value();
    change(b);
    return varlo::base64::encode(b);
  };
  const std::string key_head = line(key_file, 0) + "\n";

  struct Case {
    const char* name;
    std::string text;
    Errc code;
  };
  const Case key_cases[] = {
      {"empty", "", Errc::InvalidEncoding},
      {"comment only", key_head, Errc::InvalidEncoding},
      {"key line not base64", key_head + "RWQ!\n", Errc::InvalidEncoding},
      {"key line with trailing space", key_head + line(key_file, 1) + " \n", Errc::InvalidEncoding},
      {"key too short", key_head + recoded(key_file, 1, [](std::string& b) { b.pop_back(); }) + "\n",
       Errc::InvalidEncoding},
      {"unknown algorithm", key_head + recoded(key_file, 1, [](std::string& b) { b[0] = 'X'; }) + "\n",
       Errc::UnsupportedAlgorithm},
      {"lower-case e", key_head + recoded(key_file, 1, [](std::string& b) { b[0] = 'e'; }) + "\n",
       Errc::UnsupportedAlgorithm},
  };
  for (const auto& c : key_cases) {
    SCOPED_TRACE(c.name);
    auto key = ms::read_public_key_file(c.text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, c.code) << key.error().message;
  }
  // The second letter of a key's algorithm may be either case.
  auto upper = ms::read_public_key_file(key_head + recoded(key_file, 1, [](std::string& b) { b[1] = 'D'; }) + "\n");
  EXPECT_TRUE(upper);

  const Case sig_cases[] = {
      {"empty", "", Errc::InvalidEncoding},
      {"three lines", sig_file.substr(0, sig_file.rfind('\n', sig_file.size() - 2) + 1), Errc::InvalidEncoding},
      {"signature too long", replace_line(sig_file, 1, recoded(sig_file, 1, [](std::string& b) { b += 'x'; })),
       Errc::InvalidEncoding},
      {"unknown algorithm", replace_line(sig_file, 1, recoded(sig_file, 1, [](std::string& b) { b[1] = 'x'; })),
       Errc::UnsupportedAlgorithm},
      {"no trusted prefix", replace_line(sig_file, 2, "trusted comment:t"), Errc::InvalidEncoding},
      {"global too short", replace_line(sig_file, 3, recoded(sig_file, 3, [](std::string& b) { b.pop_back(); })),
       Errc::InvalidEncoding},
      {"global not base64", replace_line(sig_file, 3, "@@@@"), Errc::InvalidEncoding},
  };
  for (const auto& c : sig_cases) {
    SCOPED_TRACE(c.name);
    auto read = ms::read_signature_file(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, c.code) << read.error().message;
  }
}

}  // namespace
