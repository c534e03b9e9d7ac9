// The updater's signature check against keys and signatures made by the real minisign tool.
#include "varlo/updater/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_minisign.h"
#include "test_temp_dir.h"
#include "varlo/base64.h"

namespace {

using varlo::test::MinisignKey;
using varlo::test::read_file;
using varlo::test::TempDir;
using varlo::test::write_file;
using varlo::updater::base64_to_string;
using varlo::updater::check_signed_version;
using varlo::updater::read_trusted_comment;
using varlo::updater::ReleaseVerifier;
using varlo::updater::TrustedComment;
using varlo::updater::ErrorKind;
using varlo::updater::verify_signature;

// Exact SignatureInvalid messages shared by several tables. Tests compare messages in full, so any
// wording change shows up here.
constexpr const char* verification_failed = "The signature verification failed";
constexpr const char* other_key = "The signature was created with a different key than the one provided";
constexpr const char* unsupported = "This signature algorithm is not supported by this implementation";
constexpr const char* invalid_encoding = "Invalid encoding in minisign data";

// A byte view over the string's storage. It is valid only while that string lives and is
// unchanged.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Only text ended by '\n' becomes a line, so a trailing piece without a newline is dropped: "a\nb"
// gives {"a"}. For newline-terminated files, join(lines_of(t)) gives back t.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::string join(const std::vector<std::string>& lines, const char* eol = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

// Edits one line of a minisign file: `edit` gets the line's decoded bytes (or the text itself
// for comment lines) and the file comes back as base64 again, as the updater receives it.
std::string edit_line(const std::string& file, std::size_t n, const std::function<void(std::string&)>& edit,
                      bool binary = true) {
  // at() throws if the file has no line n, and value() throws if that line is not base64.
  auto lines = lines_of(file);
  if (binary) {
    auto decoded = varlo::base64::decode(lines.at(n)).value();
    edit(decoded);
    lines[n] = varlo::base64::encode(decoded);
  } else {
    edit(lines.at(n));
  }
  // The whole edited file is base64-encoded again, because verify_signature and
  // read_trusted_comment take the file's base64.
  return varlo::base64::encode(join(lines));
}

struct Keys {
  std::string pub_file;  // text of the minisign public-key file
  std::string pub;       // its base64, as configured
};

class SignatureCheck : public ::testing::Test {
 protected:
  // Runs once for the suite. It makes 300000 random bytes as the archive and generates keys a and
  // b. Key a signs it twice with trusted comment "app 2.0.0": once as prehashed.sig, and once as
  // legacy.sig through the extra true argument. Key b signs by-b.sig.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    data_ = new std::string(varlo::test::random_bytes(300000, 11));
    write_file(*dir_ / "app.tar.gz", *data_);
    const auto a = MinisignKey::generate(dir_->path(), "a");
    const auto b = MinisignKey::generate(dir_->path(), "b");
    a.sign(*dir_ / "app.tar.gz", *dir_ / "prehashed.sig", "app 2.0.0");
    a.sign(*dir_ / "app.tar.gz", *dir_ / "legacy.sig", "app 2.0.0", true);
    b.sign(*dir_ / "app.tar.gz", *dir_ / "by-b.sig");
  }
  static void TearDownTestSuite() {
    // The static members are heap objects created in SetUpTestSuite, so they are released here
    // after the last test of the suite.
    delete dir_;
    delete data_;
  }

  static std::string file(const std::string& name) { return read_file(*dir_ / name); }
  // file gives a file's raw text, and b64 gives its base64, the form the functions under test
  // take.
  static std::string b64(const std::string& name) { return varlo::base64::encode(file(name)); }

  static TempDir* dir_;
  static std::string* data_;
};

TempDir* SignatureCheck::dir_ = nullptr;
std::string* SignatureCheck::data_ = nullptr;

TEST_F(SignatureCheck, AcceptsPrehashedLegacyAndCrlfFiles) {
  // Rewrites every line ending as CRLF before encoding, so line parsing must accept "\r\n".
  const auto crlf = [](const std::string& text) { return varlo::base64::encode(join(lines_of(text), "\r\n")); };
  const struct {
    const char* name;
    std::string signature;
    std::string key;
  } cases[] = {
      {"prehashed", b64("prehashed.sig"), b64("a.pub")},
      {"legacy", b64("legacy.sig"), b64("a.pub")},
      {"CRLF files", crlf(file("prehashed.sig")), crlf(file("a.pub"))},
      {"key algorithm ED", b64("prehashed.sig"), edit_line(file("a.pub"), 1, [](std::string& b) { b[1] = 'D'; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result carries either an error or a verdict. The case must produce no error and a true
    // verdict.
    auto ok = verify_signature(bytes(*data_), c.signature, c.key);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(*ok);
  }
}

TEST_F(SignatureCheck, EachRejectionHasItsKindAndMessage) {
  std::string altered = *data_;
  // Flipping the lowest bit of the middle byte changes the archive by exactly one bit.
  altered[altered.size() / 2] ^= 0x01;
  const std::string sig = file("prehashed.sig");
  const std::string key = file("a.pub");
  const std::string not_utf8 = varlo::base64::encode("untrusted comment: \xff\n");

  const struct {
    const char* name;
    // data is a reference. Both altered and *data_ outlive the table.
    const std::string& data;
    std::string signature;
    std::string key;
    ErrorKind kind;
    // The signature-not-base64 case expects symbol 33, the code of '!', at offset 12, because
    // twelve base64 characters precede it in "dW50cnVzdGVk!".
    std::string message;
  } cases[] = {
      {"one byte of the archive", altered, b64("prehashed.sig"), b64("a.pub"), ErrorKind::SignatureInvalid,
       verification_failed},
      {"one byte of the archive, legacy", altered, b64("legacy.sig"), b64("a.pub"), ErrorKind::SignatureInvalid,
       verification_failed},
      {"trusted comment", *data_,
       edit_line(
           sig, 2, [](std::string& l) { l += " "; }, false),
       b64("a.pub"), ErrorKind::SignatureInvalid, verification_failed},
      {"one byte of the global signature", *data_, edit_line(sig, 3, [](std::string& b) { b[10] ^= 0x40; }),
       b64("a.pub"), ErrorKind::SignatureInvalid, verification_failed},
      {"one byte of the signature", *data_, edit_line(sig, 1, [](std::string& b) { b[20] ^= 0x40; }), b64("a.pub"),
       ErrorKind::SignatureInvalid, verification_failed},
      {"another key", *data_, b64("by-b.sig"), b64("a.pub"), ErrorKind::SignatureInvalid, other_key},
      {"key with unknown algorithm", *data_, b64("prehashed.sig"),
       edit_line(key, 1, [](std::string& b) { b[0] = 'R'; }), ErrorKind::SignatureInvalid, unsupported},
      {"signature with unknown algorithm", *data_, edit_line(sig, 1, [](std::string& b) { b[1] = 'x'; }), b64("a.pub"),
       ErrorKind::SignatureInvalid, unsupported},
      {"key of the wrong length", *data_, b64("prehashed.sig"), edit_line(key, 1, [](std::string& b) { b += "\x01"; }),
       ErrorKind::SignatureInvalid, invalid_encoding},
      {"signature missing its last line", *data_,
       varlo::base64::encode(join({lines_of(sig)[0], lines_of(sig)[1], lines_of(sig)[2]})), b64("a.pub"),
       ErrorKind::SignatureInvalid, invalid_encoding},
      {"trusted comment without prefix", *data_,
       edit_line(
           sig, 2, [](std::string& l) { l.erase(0, 8); }, false),
       b64("a.pub"), ErrorKind::SignatureInvalid, invalid_encoding},
      {"signature line not base64", *data_,
       edit_line(
           sig, 1, [](std::string& l) { l[3] = '*'; }, false),
       b64("a.pub"), ErrorKind::SignatureInvalid, invalid_encoding},
      {"key file only one line", *data_, b64("prehashed.sig"), varlo::base64::encode(lines_of(key)[0]),
       ErrorKind::SignatureInvalid, invalid_encoding},
      {"signature not base64", *data_, "dW50cnVzdGVk!", b64("a.pub"), ErrorKind::SignatureBase64,
       "Invalid symbol 33, offset 12."},
      {"key not UTF-8", *data_, b64("prehashed.sig"), not_utf8, ErrorKind::SignatureText,
       "The signature " + not_utf8 +
           " could not be decoded, please check if it is a valid base64 string. The signature must be the contents "
           "of the `.sig` file generated by the varlo-release bundler, as a string."},
      // The key is looked at first, so a broken key wins over a broken signature.
      {"both not base64", *data_, "@@@@", "QQ", ErrorKind::SignatureBase64, "Invalid padding"},
      {"key unsupported, signature not base64", *data_, "@@@@", edit_line(key, 1, [](std::string& b) { b[0] = 'R'; }),
       ErrorKind::SignatureInvalid, unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_signature(bytes(c.data), c.signature, c.key);
    // Every row must fail with exactly this kind and the full message.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Each row signs the archive again with key a and the row's comment, then reads the comment back.
// Fields are tab-separated "name:value" entries, and only whole names "version" and "size" count.
// For example "size:0\t\tversion:v1.0.0+build.7" gives version v1.0.0+build.7 and size 0, skipping
// the empty field. A size is accepted up to 18446744073709551615; one more, a sign, a suffix or an
// empty value is refused. A repeated field is refused even with an equal value.
TEST_F(SignatureCheck, TrustedCommentFieldsAreReadOnceTheCommentVerifies) {
  const struct {
    const char* name;
    std::string comment;
    std::optional<std::string> version;
    std::optional<std::uint64_t> size;
    std::string error;  // the SignatureInvalid message, when refused
  } cases[] = {
      {"release tool's comment", "timestamp:1765800000\tfile:Varlo-2.0.0.tar.gz\tversion:2.0.0\tsize:300000",
       "2.0.0", 300000, ""},
      {"minisign's own comment", "timestamp:1765800000\tfile:app.tar.gz\thashed", std::nullopt, std::nullopt, ""},
      {"free text", "app version 2.0.0 size 12", std::nullopt, std::nullopt, ""},
      {"fields in any order, empty fields between", "size:0\t\tversion:v1.0.0+build.7", "v1.0.0+build.7", 0, ""},
      {"a field is whole, not a suffix", "file:version:9.9.9\tnote:size:1", std::nullopt, std::nullopt, ""},
      {"largest size", "size:18446744073709551615", std::nullopt, UINT64_MAX, ""},
      {"size too large", "size:18446744073709551616", std::nullopt, std::nullopt,
       "The trusted comment names an invalid size: 18446744073709551616"},
      {"size not a number", "version:2.0.0\tsize:12k", std::nullopt, std::nullopt,
       "The trusted comment names an invalid size: 12k"},
      {"size empty", "size:", std::nullopt, std::nullopt, "The trusted comment names an invalid size: "},
      {"size signed", "size:+12", std::nullopt, std::nullopt, "The trusted comment names an invalid size: +12"},
      {"two versions", "version:1.0.0\tversion:2.0.0", std::nullopt, std::nullopt,
       "The trusted comment names more than one version"},
      {"two sizes", "size:1\tsize:1", std::nullopt, std::nullopt, "The trusted comment names more than one size"},
  };
  // Gives each row its own signature file name.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = MinisignKey::from_files(*dir_ / "a.pub", *dir_ / "a.key");
    const std::string signature =
        varlo::base64::encode(a.sign(*dir_ / "app.tar.gz", *dir_ / ("comment" + std::to_string(n++) + ".sig"), c.comment));
    auto comment = read_trusted_comment(signature, b64("a.pub"));
    // An expected error means the comment verified but its fields were refused, with
    // SignatureInvalid and the exact message.
    if (!c.error.empty()) {
      ASSERT_FALSE(comment);
      EXPECT_EQ(comment.error().kind(), ErrorKind::SignatureInvalid);
      EXPECT_EQ(comment.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(comment) << comment.error().message();
    // Accepted comments come back verbatim in text, whatever fields were found.
    EXPECT_EQ(comment->text, c.comment);
    EXPECT_EQ(comment->version, c.version);
    EXPECT_EQ(comment->size, c.size);
  }

  // Nothing of a comment counts before its global signature verifies with the configured key.
  const std::string sig = file("prehashed.sig");
  const struct {
    const char* name;
    std::string signature;
    std::string message;
  } refused[] = {
      {"comment changed", edit_line(sig, 2, [](std::string& l) { l += "\tsize:1"; }, false), verification_failed},
      {"global signature changed", edit_line(sig, 3, [](std::string& b) { b[0] ^= 0x01; }), verification_failed},
      {"another key", b64("by-b.sig"), other_key},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto comment = read_trusted_comment(c.signature, b64("a.pub"));
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().message(), c.message);
  }
}

// The verifier fed in chunks reaches the verdict verify_signature reaches on the whole archive.
TEST_F(SignatureCheck, VerifierFedInChunksAgreesWithTheWholeArchiveCheck) {
  std::string altered = *data_;
  // Altering the last byte checks that the final, possibly short chunk is included in the verdict.
  altered[altered.size() - 1] ^= 0x01;
  const struct {
    const char* name;
    const std::string& data;
    std::string signature;
    bool valid;
  } cases[] = {
      {"prehashed", *data_, "prehashed.sig", true},
      {"legacy", *data_, "legacy.sig", true},
      {"prehashed, last byte altered", altered, "prehashed.sig", false},
      {"legacy, last byte altered", altered, "legacy.sig", false},
  };
  for (const auto& c : cases) {
    // With 300000 bytes, 1 << 20 fits in one update. 16384 gives 18 full chunks plus a final 5088
    // bytes. 7 gives 42857 full chunks plus a final single byte.
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{16384}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      // start takes the base64 signature and key, and its comment is already available before any
      // archive data is fed.
      auto verifier = ReleaseVerifier::start(b64(c.signature), b64("a.pub"));
      ASSERT_TRUE(verifier) << verifier.error().message();
      EXPECT_EQ(verifier->comment().text, "app 2.0.0");
      const auto all = bytes(c.data);
      // The min keeps the last subspan inside the archive when the size is not a multiple of
      // chunk.
      for (std::size_t at = 0; at < all.size(); at += chunk) verifier->update(all.subspan(at, std::min(chunk, all.size() - at)));
      auto verdict = verifier->finish(all);
      EXPECT_EQ(static_cast<bool>(verdict), c.valid);
      // Cross-checks the chunked verdict against the one-shot check on the same bytes.
      EXPECT_EQ(static_cast<bool>(verify_signature(all, b64(c.signature), b64("a.pub"))), c.valid);
      if (!c.valid) {
        EXPECT_EQ(verdict.error().message(), verification_failed);
      }
    }
  }
}

// A signature with no version accepts any offered version. A leading "v" in the signed version
// matches the bare offered version. Build metadata must match exactly, and a prerelease differs
// from its release.
TEST(SignedVersion, MustEqualTheOfferedVersion) {
  const struct {
    std::optional<std::string> signed_version;
    const char* offered;
    std::string error;
  } cases[] = {
      {std::nullopt, "9.9.9", ""},
      {"2.0.0", "2.0.0", ""},
      {"v2.0.0", "2.0.0", ""},
      {"2.0.0+build.1", "2.0.0+build.1", ""},
      {"1.0.0", "9.9.9", "The release signature is for version 1.0.0, but the release manifest offers version 9.9.9"},
      {"2.0.0", "2.0.0+build.1",
       "The release signature is for version 2.0.0, but the release manifest offers version 2.0.0+build.1"},
      {"2.0.0-rc.1", "2.0.0",
       "The release signature is for version 2.0.0-rc.1, but the release manifest offers version 2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signed_version.value_or("(none)") + " / " + c.offered);
    TrustedComment comment;
    comment.version = c.signed_version;
    auto result = check_signed_version(comment, c.offered);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::SignatureInvalid);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// Empty input decodes to an empty string, and multi-byte UTF-8 survives the round trip.
TEST(Base64ToString, DecodesTextAndRefusesBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {varlo::base64::encode("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}};
  for (const auto& [text, expected] : good) {
    SCOPED_TRACE(text);
    auto decoded = base64_to_string(text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, expected);
  }
  const std::pair<const char*, std::string> not_utf8[] = {
      {"lone continuation", "a\x80"},       {"overlong slash", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"},        {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"truncated sequence", "ok\xe2\x82"}, {"overlong three-byte", "\xe0\x80\xaf"},
      {"invalid lead byte", "\xff"},
  };
  // Each malformed sequence is refused as SignatureText, and the error detail quotes the base64
  // input, not the decoded bytes.
  for (const auto& [name, raw] : not_utf8) {
    SCOPED_TRACE(name);
    const std::string text = varlo::base64::encode(raw);
    auto decoded = base64_to_string(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::SignatureText);
    EXPECT_EQ(decoded.error().detail(), text);
  }
  // A trailing newline is not skipped: it is reported as symbol 10 at offset 8, right after the
  // eight base64 characters.
  auto bad = base64_to_string("Zm9vYmFy\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::SignatureBase64);
  EXPECT_EQ(bad.error().message(), "Invalid symbol 10, offset 8.");
}

}  // namespace
