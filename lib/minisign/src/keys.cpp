// Key pairs and the public- and secret-key files in minisign's layout.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "varlo/base64.h"

namespace varlo::minisign {
namespace {

using detail::error;

// Two algorithm bytes, the key id and the key: 2 + 8 + 32 = 42 bytes, which base64 encodes as
// exactly 56 characters.
constexpr std::size_t public_blob_bytes = 2 + key_id_bytes + public_key_bytes;  // 42

// The secret-key blob, field by field. The last three fields (key id, secret key, checksum)
// are what the password's key stream encrypts.
constexpr std::size_t sig_alg_at = 0;
// Offsets in bytes: signature algorithm 0, key derivation 2, checksum algorithm 4, salt 6 to 37,
// opslimit 38, memlimit 46, key id 54, secret key 62 to 125, checksum 126 to 157.
constexpr std::size_t kdf_alg_at = 2;
constexpr std::size_t chk_alg_at = 4;
constexpr std::size_t salt_at = 6;
constexpr std::size_t salt_bytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t opslimit_at = salt_at + salt_bytes;
constexpr std::size_t memlimit_at = opslimit_at + 8;
constexpr std::size_t key_id_at = memlimit_at + 8;
constexpr std::size_t secret_at = key_id_at + key_id_bytes;
constexpr std::size_t checksum_at = secret_at + 64;
constexpr std::size_t checksum_bytes = crypto_generichash_BYTES;
constexpr std::size_t secret_blob_bytes = checksum_at + checksum_bytes;  // 158
// Key id 8 + secret key 64 + checksum 32 = 104 bytes, the length of the scrypt key stream.
constexpr std::size_t encrypted_bytes = secret_blob_bytes - key_id_at;   // 104
// These checks tie the layout to libsodium's constants, so a change in either stops the build
// instead of changing the file format.
static_assert(secret_blob_bytes == 158 && salt_bytes == 32 && checksum_bytes == 32);
static_assert(KdfLimits::sensitive().opslimit == crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE);
static_assert(KdfLimits::sensitive().memlimit == crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE);

constexpr unsigned char kdf_scrypt[2] = {'S', 'c'};
// Two zero bytes mark a key that is not encrypted.
constexpr unsigned char kdf_none[2] = {0, 0};

// A fixed-size buffer of secret bytes, wiped on every way out of scope.
template <std::size_t N>
struct Wiped {
  // Copying is deleted so the secret bytes never leave this wiped storage.
  std::array<std::uint8_t, N> bytes{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
  std::uint8_t* at(std::size_t offset) { return bytes.data() + offset; }
};

// Owns a string that may hold key material and zeroes its bytes on destruction.
struct WipedString {
  std::string text;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  explicit WipedString(std::string s) : text(std::move(s)) {}
  ~WipedString() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

void store_le64(std::uint8_t* out, std::uint64_t value) {
  // Byte i takes bits 8i to 8i+7; 33554432 (0x02000000) is stored as 00 00 00 02 00 00 00 00.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t load_le64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  // Reads from byte 7 down to byte 0, the inverse of store_le64.
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

// A 32-byte BLAKE2b over the signature algorithm, key id and secret key only; the derivation
// fields, salt and limits are not covered, so it must be computed over the plain key.
void compute_checksum(Wiped<secret_blob_bytes>& blob, std::uint8_t* out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, checksum_bytes);
  crypto_generichash_update(&state, blob.at(sig_alg_at), 2);
  crypto_generichash_update(&state, blob.at(key_id_at), key_id_bytes);
  crypto_generichash_update(&state, blob.at(secret_at), 64);
  crypto_generichash_final(&state, out, checksum_bytes);
  // The hash state has taken in the secret key, so it is zeroed before the stack frame is reused.
  sodium_memzero(&state, sizeof state);
}

// XORs the encrypted part of the blob with the key stream scrypt derives from the password.
Result<void> apply_password(Wiped<secret_blob_bytes>& blob, std::string_view password) {
  // The salt and both limits come from the blob, so a file is read with whatever cost it states;
  // the memlimit is narrowed to size_t for libsodium.
  Wiped<encrypted_bytes> stream;
  if (crypto_pwhash_scryptsalsa208sha256(stream.bytes.data(), stream.bytes.size(), password.data(), password.size(),
                                         blob.at(salt_at), load_le64(blob.at(opslimit_at)),
                                         static_cast<std::size_t>(load_le64(blob.at(memlimit_at)))) != 0)
    return error(Errc::OutOfResources, "The key derivation from the password failed (out of memory?)");
  // XOR is its own inverse, so this same step encrypts on write and decrypts on read.
  for (std::size_t i = 0; i < encrypted_bytes; ++i) blob.bytes[key_id_at + i] ^= stream.bytes[i];
  return {};
}

Result<void> decode_secret_blob(std::string_view text, Wiped<secret_blob_bytes>& blob) {
  // The key is on the second line; the first, the untrusted comment, is not inspected.
  const auto lines = detail::split_lines(text);
  if (lines.size() < 2) return error(Errc::InvalidEncoding);
  auto decoded = detail::decode_field(lines[1]);
  if (!decoded) return tl::unexpected(decoded.error());
  // The decoded bytes may be an unencrypted secret key, so they are kept in a string that is
  // wiped.
  WipedString bytes(std::move(*decoded));
  // The length is checked before the copy, so memcpy never runs past either buffer.
  if (bytes.text.size() != secret_blob_bytes) return error(Errc::InvalidEncoding);
  std::memcpy(blob.bytes.data(), bytes.text.data(), secret_blob_bytes);
  // The checks run in this order, so a blob with both a wrong signature algorithm and an unknown
  // key derivation reports UnsupportedAlgorithm.
  if (std::memcmp(blob.at(sig_alg_at), "Ed", 2) != 0) return error(Errc::UnsupportedAlgorithm);
  if (std::memcmp(blob.at(chk_alg_at), "B2", 2) != 0) return error(Errc::UnsupportedKeyFormat);
  if (std::memcmp(blob.at(kdf_alg_at), kdf_scrypt, 2) != 0 && std::memcmp(blob.at(kdf_alg_at), kdf_none, 2) != 0)
    return error(Errc::UnsupportedKeyFormat);
  return {};
}

}  // namespace

Result<KeyPair> generate_key_pair() {
  // libsodium must be started before its random generator and key generation are used.
  if (auto ok = detail::ensure_sodium(); !ok) return tl::unexpected(ok.error());
  KeyId id{};
  randombytes_buf(id.data(), id.size());
  std::array<std::uint8_t, public_key_bytes> pk{};
  // The generated secret goes into wiped storage so the temporary copy is zeroed once SecretKey
  // has copied it.
  Wiped<64> sk;
  crypto_sign_keypair(pk.data(), sk.bytes.data());
  SecretKey secret(id, sk.bytes);
  PublicKey pub{id, pk};
  return KeyPair{pub, std::move(secret)};
}

std::string public_key_line(const PublicKey& key) {
  std::array<std::uint8_t, public_blob_bytes> blob{};
  // Keys are always written with "Ed", whichever signature algorithm later uses them.
  blob[0] = 'E';
  blob[1] = 'd';
  std::copy(key.key_id.begin(), key.key_id.end(), blob.begin() + 2);
  std::copy(key.key.begin(), key.key.end(), blob.begin() + 2 + key_id_bytes);
  return detail::encode_field(blob);
}

std::string write_public_key_file(const PublicKey& key) {
  // The first line names the key by its hex id; readers ignore that line.
  return std::string(detail::untrusted_prefix) + "minisign public key " + key_id_hex(key.key_id) + "\n" +
         public_key_line(key) + "\n";
}

// The file is 39 + 16 + 1 + 56 + 1 = 113 bytes, which base64 turns into 152 characters.
std::string public_key_file_base64(const PublicKey& key) { return base64::encode(write_public_key_file(key)); }

Result<PublicKey> read_public_key_line(std::string_view line) {
  auto blob = detail::decode_field(line);
  if (!blob) return tl::unexpected(blob.error());
  if (blob->size() != public_blob_bytes) return error(Errc::InvalidEncoding);
  // Both "Ed" and "ED" are accepted here, since the prefix tells the signature algorithm and the
  // key bytes are the same.
  if ((*blob)[0] != 'E' || ((*blob)[1] != 'd' && (*blob)[1] != 'D')) return error(Errc::UnsupportedAlgorithm);
  PublicKey key;
  std::memcpy(key.key_id.data(), blob->data() + 2, key_id_bytes);
  std::memcpy(key.key.data(), blob->data() + 2 + key_id_bytes, public_key_bytes);
  return key;
}

Result<PublicKey> read_public_key_file(std::string_view text) {
  const auto lines = detail::split_lines(text);
  // Fewer than two lines is an encoding error; lines after the second are not read.
  if (lines.size() < 2) return error(Errc::InvalidEncoding);
  return read_public_key_line(lines[1]);
}

Result<PublicKey> read_public_key_file_base64(std::string_view base64_text) {
  auto text = base64::decode(base64_text);
  // A text that is not base64 becomes InvalidEncoding, the same code as a bad key line inside it.
  if (!text) return error(Errc::InvalidEncoding);
  return read_public_key_file(*text);
}

Result<SecretText> write_secret_key_file(const SecretKey& key, std::optional<std::string_view> password,
                                         KdfLimits limits) {
  // Needed here because randombytes_buf fills the salt.
  if (auto ok = detail::ensure_sodium(); !ok) return tl::unexpected(ok.error());
  Wiped<secret_blob_bytes> blob;
  std::memcpy(blob.at(sig_alg_at), "Ed", 2);
  std::memcpy(blob.at(kdf_alg_at), password ? kdf_scrypt : kdf_none, 2);
  std::memcpy(blob.at(chk_alg_at), "B2", 2);
  std::memcpy(blob.at(key_id_at), key.key_id().data(), key_id_bytes);
  std::memcpy(blob.at(secret_at), key.bytes().data(), 64);
  // The checksum is taken over the plain key before encryption, so reading with a wrong password
  // gives a mismatch after decryption.
  compute_checksum(blob, blob.at(checksum_at));
  // Without a password the salt and both limits stay zero, as the unencrypted form expects.
  if (password) {
    randombytes_buf(blob.at(salt_at), salt_bytes);
    store_le64(blob.at(opslimit_at), limits.opslimit);
    store_le64(blob.at(memlimit_at), limits.memlimit);
    if (auto ok = apply_password(blob, *password); !ok) return tl::unexpected(ok.error());
  }
  // The encoded field of an unencrypted key is the key itself, so it is wiped once copied into the
  // text.
  WipedString field(detail::encode_field(blob.bytes));
  std::string text;
  // The header line takes at most 19 + 32 = 51 bytes, so 64 extra bytes keep every append in one
  // buffer and no earlier copy of the field is freed unwiped.
  text.reserve(64 + field.text.size());
  text += detail::untrusted_prefix;
  text += password ? "minisign encrypted secret key\n" : "minisign unencrypted secret key\n";
  text += field.text;
  text += '\n';
  return SecretText(std::move(text));
}

Result<bool> secret_key_file_is_encrypted(std::string_view text) {
  Wiped<secret_blob_bytes> blob;
  if (auto ok = decode_secret_blob(text, blob); !ok) return tl::unexpected(ok.error());
  // Any accepted key derivation other than scrypt is the all-zero one, which reports false.
  return std::memcmp(blob.at(kdf_alg_at), kdf_scrypt, 2) == 0;
}

Result<SecretKey> read_secret_key_file(std::string_view text, std::optional<std::string_view> password) {
  if (auto ok = detail::ensure_sodium(); !ok) return tl::unexpected(ok.error());
  Wiped<secret_blob_bytes> blob;
  if (auto ok = decode_secret_blob(text, blob); !ok) return tl::unexpected(ok.error());
  const bool encrypted = std::memcmp(blob.at(kdf_alg_at), kdf_scrypt, 2) == 0;
  if (encrypted) {
    // A missing password is reported before the costly key derivation is tried.
    if (!password) return error(Errc::PasswordRequired);
    if (auto ok = apply_password(blob, *password); !ok) return tl::unexpected(ok.error());
  }
  Wiped<checksum_bytes> expected;
  compute_checksum(blob, expected.bytes.data());
  // minisign leaves the checksum of an unencrypted key all zero; one that is set must match.
  const bool unset = !encrypted && sodium_is_zero(blob.at(checksum_at), checksum_bytes) == 1;
  if (!unset && sodium_memcmp(expected.bytes.data(), blob.at(checksum_at), checksum_bytes) != 0)
    return error(encrypted ? Errc::WrongPassword : Errc::InvalidEncoding);
  KeyId id{};
  std::memcpy(id.data(), blob.at(key_id_at), key_id_bytes);
  // The key id and secret are copied into SecretKey before the blob is wiped at scope exit.
  return SecretKey(id, std::span<const std::uint8_t, 64>(blob.at(secret_at), 64));
}

}  // namespace varlo::minisign
