// Signature files: signing, reading, writing and verifying.
#include <sodium.h>

#include <cstring>

#include "internal.h"

namespace varlo::minisign {
namespace {

using detail::error;

constexpr std::size_t signature_blob_bytes = 2 + key_id_bytes + signature_bytes;  // 74

// minisign reads the comment lines into fixed buffers (1024 and 8192 bytes with the prefix
// and line end); longer comments would make files it cannot read.
constexpr std::size_t untrusted_comment_max = 1000;
constexpr std::size_t trusted_comment_max = 8000;

const char* algorithm_id(SignatureAlgorithm algorithm) {
  return algorithm == SignatureAlgorithm::Prehashed ? "ED" : "Ed";
}

// The global signature covers the signature bytes followed by the trusted comment.
std::string global_message(const SignatureBytes& signature, std::string_view trusted_comment) {
  std::string message(reinterpret_cast<const char*>(signature.data()), signature.size());
  message += trusted_comment;
  return message;
}

Result<Signature> sign_message(std::span<const std::uint8_t> message, SignatureAlgorithm algorithm,
                               const SecretKey& key, const SignOptions& options) {
  if (auto ok = detail::ensure_sodium(); !ok) return tl::unexpected(ok.error());
  if (auto ok = detail::check_comment(options.untrusted_comment, untrusted_comment_max); !ok)
    return tl::unexpected(ok.error());
  if (auto ok = detail::check_comment(options.trusted_comment, trusted_comment_max); !ok)
    return tl::unexpected(ok.error());
  Signature result;
  result.algorithm = algorithm;
  result.key_id = key.key_id();
  result.untrusted_comment = options.untrusted_comment;
  result.trusted_comment = options.trusted_comment;
  crypto_sign_detached(result.signature.data(), nullptr, message.data(), message.size(), key.bytes().data());
  const auto global = global_message(result.signature, result.trusted_comment);
  crypto_sign_detached(result.global_signature.data(), nullptr, detail::as_bytes(global).data(), global.size(),
                       key.bytes().data());
  return result;
}

Result<void> verify_global(const PublicKey& key, const Signature& signature) {
  if (auto ok = detail::ensure_sodium(); !ok) return tl::unexpected(ok.error());
  const auto global = global_message(signature.signature, signature.trusted_comment);
  if (crypto_sign_verify_detached(signature.global_signature.data(), detail::as_bytes(global).data(), global.size(),
                                  key.key.data()) != 0)
    return error(Errc::VerificationFailed);
  return {};
}

Result<void> verify_message(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message) {
  if (auto ok = detail::ensure_sodium(); !ok) return tl::unexpected(ok.error());
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0)
    return error(Errc::VerificationFailed);
  return verify_global(key, signature);
}

}  // namespace

Result<Signature> sign(std::span<const std::uint8_t> data, const SecretKey& key, const SignOptions& options) {
  if (options.algorithm == SignatureAlgorithm::Prehashed) return sign_digest(blake2b512(data), key, options);
  return sign_message(data, SignatureAlgorithm::Legacy, key, options);
}

Result<Signature> sign_digest(const Digest& digest, const SecretKey& key, const SignOptions& options) {
  return sign_message(digest, SignatureAlgorithm::Prehashed, key, options);
}

std::string write_signature_file(const Signature& signature) {
  std::array<std::uint8_t, signature_blob_bytes> blob{};
  std::memcpy(blob.data(), algorithm_id(signature.algorithm), 2);
  std::copy(signature.key_id.begin(), signature.key_id.end(), blob.begin() + 2);
  std::copy(signature.signature.begin(), signature.signature.end(), blob.begin() + 2 + key_id_bytes);
  std::string text;
  text += detail::untrusted_prefix;
  text += signature.untrusted_comment;
  text += '\n';
  text += detail::encode_field(blob);
  text += '\n';
  text += detail::trusted_prefix;
  text += signature.trusted_comment;
  text += '\n';
  text += detail::encode_field(signature.global_signature);
  text += '\n';
  return text;
}

Result<Signature> read_signature_file(std::string_view text) {
  const auto lines = detail::split_lines(text);
  if (lines.size() < 4) return error(Errc::InvalidEncoding);
  Signature signature;
  signature.untrusted_comment = detail::strip_prefix(lines[0], detail::untrusted_prefix);

  auto blob = detail::decode_field(lines[1]);
  if (!blob) return tl::unexpected(blob.error());
  if (blob->size() != signature_blob_bytes) return error(Errc::InvalidEncoding);
  if (blob->compare(0, 2, "Ed") == 0) {
    signature.algorithm = SignatureAlgorithm::Legacy;
  } else if (blob->compare(0, 2, "ED") == 0) {
    signature.algorithm = SignatureAlgorithm::Prehashed;
  } else {
    return error(Errc::UnsupportedAlgorithm);
  }
  std::memcpy(signature.key_id.data(), blob->data() + 2, key_id_bytes);
  std::memcpy(signature.signature.data(), blob->data() + 2 + key_id_bytes, signature_bytes);

  if (!lines[2].starts_with(detail::trusted_prefix)) return error(Errc::InvalidEncoding);
  signature.trusted_comment = lines[2].substr(detail::trusted_prefix.size());

  auto global = detail::decode_field(lines[3]);
  if (!global) return tl::unexpected(global.error());
  if (global->size() != signature_bytes) return error(Errc::InvalidEncoding);
  std::memcpy(signature.global_signature.data(), global->data(), signature_bytes);
  return signature;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  if (signature.key_id != key.key_id) return error(Errc::UnexpectedKeyId);
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    const Digest digest = blake2b512(data);
    return verify_message(key, signature, digest);
  }
  return verify_message(key, signature, data);
}

Result<void> verify_digest(const PublicKey& key, const Signature& signature, const Digest& digest) {
  if (signature.key_id != key.key_id) return error(Errc::UnexpectedKeyId);
  if (signature.algorithm != SignatureAlgorithm::Prehashed) return error(Errc::UnsupportedAlgorithm);
  return verify_message(key, signature, digest);
}

Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (signature.key_id != key.key_id) return error(Errc::UnexpectedKeyId);
  return verify_global(key, signature);
}

}  // namespace varlo::minisign
