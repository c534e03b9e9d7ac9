/*
 * Checks minisign signatures on downloaded releases. The embedded public key and the release
 * signature both arrive as base64 text of minisign files; decode turns them into key and signature
 * objects. verify_signature checks a complete buffer in one call. ReleaseVerifier checks the
 * trusted comment at start, then either feeds chunks into a BLAKE2b-512 hash for prehashed
 * signatures or checks the whole archive at finish. The comment's tab-separated "version:" and
 * "size:" fields are parsed at start, and check_signed_version compares the signed version with
 * the one the manifest offers.
 */
#include "varlo/updater/signature.h"

#include "varlo/base64.h"
#include "varlo/minisign.h"

namespace varlo::updater {
namespace {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    // low and high bound only the second byte: E0 raises it to A0 against overlong three-byte
    // forms, ED caps it at 9F against surrogates, and F0 and F4 exclude overlong four-byte forms
    // and values above U+10FFFF; for example ED A0 80 fails on its A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is rejected before any byte past the end is
    // read.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += length;
  }
  return true;
}

struct Decoded {
  minisign::PublicKey key;
  minisign::Signature signature;
};

// The embedded key is decoded before the release signature, so a broken key is always reported.
Result<Decoded> decode(std::string_view release_signature, std::string_view public_key) {
  auto key_text = base64_to_string(public_key);
  // base64_to_string already returns an UpdaterError, so it is passed on unchanged.
  if (!key_text) return tl::unexpected(key_text.error());
  auto key = minisign::read_public_key_file(*key_text);
  if (!key) return fail(UpdaterError::signature_invalid(key.error().message));

  auto signature_text = base64_to_string(release_signature);
  if (!signature_text) return tl::unexpected(signature_text.error());
  auto signature = minisign::read_signature_file(*signature_text);
  if (!signature) return fail(UpdaterError::signature_invalid(signature.error().message));
  return Decoded{*key, std::move(*signature)};
}

std::string_view without_leading_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

// Fields are split on tabs; any field other than version and size is ignored, and the whole text
// is kept. For example "file:app\tversion:v2.0.0\tsize:1048576" yields version "v2.0.0" and size
// 1048576.
Result<TrustedComment> parse_comment(std::string text) {
  TrustedComment comment;
  std::string_view rest = text;
  while (true) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      if (comment.version) return fail(UpdaterError::signature_invalid("The trusted comment names more than one version"));
      comment.version = std::string(field.substr(8));
    } else if (field.starts_with("size:")) {
      if (comment.size) return fail(UpdaterError::signature_invalid("The trusted comment names more than one size"));
      const std::string_view digits = field.substr(5);
      std::uint64_t value = 0;
      bool valid = !digits.empty() && digits.size() <= 20;
      for (char c : digits) {
        // Checking value > (UINT64_MAX - digit) / 10 rejects a digit before value * 10 + digit
        // could overflow, so 18446744073709551615 is accepted and 18446744073709551616 is refused.
        if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
          valid = false;
          break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (!valid) {
        return fail(UpdaterError::signature_invalid("The trusted comment names an invalid size: " +
                                                    std::string(digits)));
      }
      comment.size = value;
    }
    // The last field has no tab after it, so the loop ends here.
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  comment.text = std::move(text);
  return comment;
}

}  // namespace

Result<std::string> base64_to_string(std::string_view text) {
  auto decoded = base64::decode(text);
  if (!decoded) return fail(UpdaterError::signature_base64(decoded.error().message));
  if (!is_utf8(*decoded)) return fail(UpdaterError::signature_text(std::string(text)));
  return std::move(*decoded);
}

Result<bool> verify_signature(std::span<const std::uint8_t> data, std::string_view release_signature,
                              std::string_view public_key) {
  auto decoded = decode(release_signature, public_key);
  if (!decoded) return tl::unexpected(decoded.error());
  if (auto ok = minisign::verify(decoded->key, decoded->signature, data); !ok)
    return fail(UpdaterError::signature_invalid(ok.error().message));
  return true;
}

Result<TrustedComment> read_trusted_comment(std::string_view release_signature, std::string_view public_key) {
  // The comment is returned only after start has checked its signature against the key.
  auto verifier = ReleaseVerifier::start(release_signature, public_key);
  if (!verifier) return tl::unexpected(verifier.error());
  return verifier->comment();
}

struct ReleaseVerifier::State {
  minisign::PublicKey key;
  minisign::Signature signature;
  TrustedComment comment;
  std::optional<minisign::Blake2b512> hash;  // prehashed signatures only
};

ReleaseVerifier::ReleaseVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReleaseVerifier::ReleaseVerifier(ReleaseVerifier&& other) noexcept = default;
ReleaseVerifier& ReleaseVerifier::operator=(ReleaseVerifier&& other) noexcept = default;
ReleaseVerifier::~ReleaseVerifier() = default;

Result<ReleaseVerifier> ReleaseVerifier::start(std::string_view release_signature, std::string_view public_key) {
  auto decoded = decode(release_signature, public_key);
  if (!decoded) return tl::unexpected(decoded.error());
  // The comment's signature is checked before its contents are parsed.
  if (auto ok = minisign::verify_trusted_comment(decoded->key, decoded->signature); !ok)
    return fail(UpdaterError::signature_invalid(ok.error().message));
  auto comment = parse_comment(decoded->signature.trusted_comment);
  if (!comment) return tl::unexpected(comment.error());
  auto state = std::make_unique<State>();
  state->key = decoded->key;
  state->signature = std::move(decoded->signature);
  state->comment = std::move(*comment);
  // Only prehashed signatures get a hash; for the other kind update does nothing and finish needs
  // the whole archive.
  if (state->signature.algorithm == minisign::SignatureAlgorithm::Prehashed) state->hash.emplace();
  return ReleaseVerifier(std::move(state));
}

const TrustedComment& ReleaseVerifier::comment() const { return state_->comment; }

void ReleaseVerifier::update(std::span<const std::uint8_t> chunk) {
  if (state_->hash) state_->hash->update(chunk);
}

// For a prehashed signature, archive is ignored and the digest of the chunks given to update is
// checked; otherwise archive must hold the complete data.
Result<void> ReleaseVerifier::finish(std::span<const std::uint8_t> archive) {
  const auto verified = state_->hash ? minisign::verify_digest(state_->key, state_->signature, state_->hash->finish())
                                     : minisign::verify(state_->key, state_->signature, archive);
  if (!verified) return fail(UpdaterError::signature_invalid(verified.error().message));
  return {};
}

Result<void> check_signed_version(const TrustedComment& comment, std::string_view offered_version) {
  // A comment with no version field passes, so only a version that is present and differs is
  // refused.
  if (!comment.version) return {};
  const auto signed_version = without_leading_v(*comment.version);
  const auto offered = without_leading_v(offered_version);
  // The comparison is on text after stripping 'v', so "v1.2.0" matches "1.2.0" but "1.2" does not.
  if (signed_version == offered) return {};
  return fail(UpdaterError::signature_invalid("The release signature is for version " + std::string(signed_version) +
                                              ", but the release manifest offers version " + std::string(offered)));
}

}  // namespace varlo::updater
