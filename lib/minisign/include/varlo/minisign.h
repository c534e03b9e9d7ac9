#pragma once

// Minisign keys and signatures: the published text formats, Ed25519 through libsodium.
// Reading and verifying serve the updater; key generation, key files and signing serve the
// release tool. Files written here are read by the minisign tool and the other way round.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varlo/result.h"

namespace varlo::minisign {

enum class Errc {
  InvalidEncoding,       // "Invalid encoding in minisign data"
  UnsupportedAlgorithm,  // "This signature algorithm is not supported by this implementation"
  UnexpectedKeyId,       // "The signature was created with a different key than the one provided"
  VerificationFailed,    // "The signature verification failed"
  UnsupportedKeyFormat,  // a secret key with an unknown key derivation or checksum algorithm
  PasswordRequired,      // an encrypted secret key was read without a password
  WrongPassword,         // the checksum of a decrypted secret key does not match
  InvalidComment,        // a comment given for writing holds a line break or is too long
  OutOfResources,        // libsodium could not start, or the key derivation ran out of memory
};

struct Error {
  Errc code;
  std::string message;
};

template <class T>
using Result = varlo::Result<T, Error>;

inline constexpr std::size_t key_id_bytes = 8;
inline constexpr std::size_t public_key_bytes = 32;
inline constexpr std::size_t signature_bytes = 64;
inline constexpr std::size_t digest_bytes = 64;

using KeyId = std::array<std::uint8_t, key_id_bytes>;
using SignatureBytes = std::array<std::uint8_t, signature_bytes>;
using Digest = std::array<std::uint8_t, digest_bytes>;

// "Ed": Ed25519 over the data itself. "ED": Ed25519 over the BLAKE2b-512 hash of the data.
enum class SignatureAlgorithm { Legacy, Prehashed };

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, public_key_bytes> key{};

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  SignatureBytes signature{};
  std::string untrusted_comment;  // without the "untrusted comment: " prefix
  std::string trusted_comment;    // without the "trusted comment: " prefix
  SignatureBytes global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
[[nodiscard]] std::string key_id_hex(const KeyId& id);

// An Ed25519 secret key with its key id. Move-only; the key bytes are wiped when it goes away.
class SecretKey {
 public:
  SecretKey(const KeyId& key_id, std::span<const std::uint8_t, 64> secret);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  [[nodiscard]] const KeyId& key_id() const { return key_id_; }
  [[nodiscard]] PublicKey public_key() const;
  // libsodium's 64-byte form: seed followed by the public key.
  [[nodiscard]] std::span<const std::uint8_t, 64> bytes() const { return secret_; }

 private:
  KeyId key_id_{};
  std::array<std::uint8_t, 64> secret_{};
};

// Text that holds secret material (an unencrypted secret-key file); wiped when it goes away.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  [[nodiscard]] std::string_view view() const { return text_; }

 private:
  std::string text_;
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

// scrypt cost of an encrypted secret key. minisign writes `sensitive()` (32 Mi operations, 1 GiB)
// and reads whatever a file states, so cheaper limits still interoperate (tests use them).
struct KdfLimits {
  std::uint64_t opslimit;
  std::uint64_t memlimit;
  static constexpr KdfLimits sensitive() { return {33554432ULL, 1073741824ULL}; }
};

[[nodiscard]] Result<KeyPair> generate_key_pair();

// Public key: the 56-character line (what `minisign -P` takes), the two-line file and the
// standard base64 of that file (152 characters: the form the updater is configured with).
[[nodiscard]] std::string public_key_line(const PublicKey& key);
[[nodiscard]] std::string write_public_key_file(const PublicKey& key);
[[nodiscard]] std::string public_key_file_base64(const PublicKey& key);
[[nodiscard]] Result<PublicKey> read_public_key_line(std::string_view line);
// Lines end with LF or CRLF; the first is the untrusted comment; lines after the second are ignored.
[[nodiscard]] Result<PublicKey> read_public_key_file(std::string_view text);
[[nodiscard]] Result<PublicKey> read_public_key_file_base64(std::string_view base64_text);

// Secret key file. With a password it is encrypted as minisign does (scrypt, "Sc"); with
// std::nullopt it is the explicit unencrypted form minisign writes with -W.
[[nodiscard]] Result<SecretText> write_secret_key_file(const SecretKey& key, std::optional<std::string_view> password,
                                                       KdfLimits limits = KdfLimits::sensitive());
[[nodiscard]] Result<bool> secret_key_file_is_encrypted(std::string_view text);
// The password is ignored for an unencrypted file; an encrypted one without it is PasswordRequired.
[[nodiscard]] Result<SecretKey> read_secret_key_file(std::string_view text, std::optional<std::string_view> password);

// Streaming BLAKE2b-512, the hash a prehashed signature covers (for data that is read in parts).
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::span<const std::uint8_t> data);
  [[nodiscard]] Digest finish();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};
};
[[nodiscard]] Digest blake2b512(std::span<const std::uint8_t> data);

// Signing. Comments must not hold a line break; the trusted comment is covered by the global
// signature, the untrusted one is not.
struct SignOptions {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  std::string untrusted_comment = "signature from minisign secret key";
  std::string trusted_comment;
};
[[nodiscard]] Result<Signature> sign(std::span<const std::uint8_t> data, const SecretKey& key,
                                     const SignOptions& options);
// Prehashed signature from a digest made with Blake2b512 (options.algorithm is ignored).
[[nodiscard]] Result<Signature> sign_digest(const Digest& digest, const SecretKey& key, const SignOptions& options);

[[nodiscard]] std::string write_signature_file(const Signature& signature);
// Four lines (LF or CRLF): untrusted comment, signature, "trusted comment: ...", global signature.
[[nodiscard]] Result<Signature> read_signature_file(std::string_view text);

// Key id, then the signature over the data (or its hash), then the global signature.
[[nodiscard]] Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);
// The same for a prehashed signature when the caller already has the data's digest.
[[nodiscard]] Result<void> verify_digest(const PublicKey& key, const Signature& signature, const Digest& digest);
// The key id and the global signature only: proves the trusted comment without the data.
[[nodiscard]] Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

}  // namespace varlo::minisign
