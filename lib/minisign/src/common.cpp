/*
 * Helpers shared by the minisign key and signature code, plus the small public types that do not
 * need the file formats. Errors pair an Errc with a fixed message, libsodium is started once per
 * process, text is cut into lines and single fields are base64 encoded and decoded. SecretKey and
 * SecretText zero their secret bytes in the destructor and in the source of every move, so a
 * secret is left only in the object that owns it. Blake2b512 keeps libsodium's hash state in a raw
 * aligned byte buffer, and the one-shot blake2b512 gives the same digest for the same bytes.
 */
#include <sodium.h>

#include <cstdio>
#include <utility>

#include "internal.h"
#include "varlo/base64.h"

namespace varlo::minisign {
namespace detail {

tl::unexpected<Error> error(Errc code, std::string message) {
  return tl::unexpected<Error>(Error{code, std::move(message)});
}

// The fallback after the switch is reached only by a value outside the named enumerators, such as
// one cast from an integer.
tl::unexpected<Error> error(Errc code) {
  switch (code) {
    case Errc::InvalidEncoding:
      return error(code, "Invalid encoding in minisign data");
    case Errc::UnsupportedAlgorithm:
      return error(code, "This signature algorithm is not supported by this implementation");
    case Errc::UnexpectedKeyId:
      return error(code, "The signature was created with a different key than the one provided");
    case Errc::VerificationFailed:
      return error(code, "The signature verification failed");
    case Errc::UnsupportedKeyFormat:
      return error(code, "The secret key uses an unsupported key derivation or checksum algorithm");
    case Errc::PasswordRequired:
      return error(code, "The secret key is encrypted: a password is required");
    case Errc::WrongPassword:
      return error(code, "Wrong password for that key");
    case Errc::InvalidComment:
      return error(code, "A comment must be a single line");
    case Errc::OutOfResources:
      return error(code, "The cryptography library could not be used (out of memory?)");
  }
  return error(code, "Unknown minisign error");
}

Result<void> ensure_sodium() {
  // A function-local static runs sodium_init exactly once, even with several threads; it returns 0
  // or 1 when libsodium is ready and -1 on failure, so only a negative status is an error, and
  // that failure is cached and never retried.
  static const int status = sodium_init();
  if (status < 0) return error(Errc::OutOfResources);
  return {};
}

// Example: "a\r\nb\n" gives "a" and "b", "a\n\nb" gives "a", "" and "b", and an empty text gives
// no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A CR is dropped only when an LF follows it, so a last line "x\r" with no LF keeps its CR.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // After a final LF the rest is empty and the loop stops, so no empty last line is added.
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> decode_field(std::string_view line) {
  auto bytes = base64::decode(line);
  if (!bytes) return error(Errc::InvalidEncoding);
  return std::move(*bytes);
}

std::string encode_field(std::span<const std::uint8_t> bytes) {
  return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A line break is checked before the length, so a long comment holding a newline gets the
// single-line message.
Result<void> check_comment(std::string_view comment, std::size_t max_bytes) {
  if (comment.find_first_of("\r\n") != std::string_view::npos) return error(Errc::InvalidComment);
  if (comment.size() > max_bytes)
    return error(Errc::InvalidComment, "A comment must not be longer than " + std::to_string(max_bytes) + " bytes");
  return {};
}

// Text without the prefix comes back unchanged, so the caller cannot tell whether the prefix was
// there.
std::string_view strip_prefix(std::string_view line, std::string_view prefix) {
  if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  return line;
}

}  // namespace detail

std::string key_id_hex(const KeyId& id) {
  std::string hex;
  char digits[3];
  // Bytes are printed from last to first, so an id stored as 01 02 03 04 05 06 07 08 prints as
  // "0807060504030201"; the three-char buffer holds two digits and the terminator.
  for (std::size_t i = id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    hex += digits;
  }
  return hex;
}

SecretKey::SecretKey(const KeyId& key_id, std::span<const std::uint8_t, 64> secret) : key_id_(key_id) {
  std::copy(secret.begin(), secret.end(), secret_.begin());
}

// The source keeps its key id but its secret bytes become zeros.
SecretKey::SecretKey(SecretKey&& other) noexcept : key_id_(other.key_id_), secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    key_id_ = other.key_id_;
    secret_ = other.secret_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(secret_.data(), secret_.size()); }

// The key id is copied from the secret key, not derived from the key bytes.
PublicKey SecretKey::public_key() const {
  PublicKey key;
  key.key_id = key_id_;
  // The second half of libsodium's secret key is the public key.
  std::copy(secret_.begin() + 32, secret_.end(), key.key.begin());
  return key;
}

namespace {
void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}
}  // namespace

// A moved-from string is left valid but unspecified and may still hold the text, so the source is
// wiped as well.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old contents are zeroed before they are replaced, so they are not freed while still
    // readable.
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { wipe(text_); }

// The header reserves 384 bytes aligned to 64 for the hash state; this check stops the build if
// libsodium's state would not fit there.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

// The 64-byte output length is within the range libsodium allows for this hash.
Blake2b512::Blake2b512() {
  // Cannot fail for an unkeyed hash of a valid length.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, digest_bytes);
}

void Blake2b512::update(std::span<const std::uint8_t> data) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), data.data(), data.size());
}

// The digest covers every byte passed to update since construction.
Digest Blake2b512::finish() {
  Digest digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), digest.data(), digest.size());
  return digest;
}

// Gives the same digest as a Blake2b512 fed the same bytes in any number of parts.
Digest blake2b512(std::span<const std::uint8_t> data) {
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return digest;
}

}  // namespace varlo::minisign
