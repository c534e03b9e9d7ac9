#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varlo/updater/error.h"

namespace varlo::updater {

// Decodes strict standard base64 and requires the bytes to be UTF-8 text.
// Errors: SignatureBase64 (the decoder's message) or SignatureText (quoting `text`).
[[nodiscard]] Result<std::string> base64_to_string(std::string_view text);  // SignatureBase64 / SignatureText

// Verifies `data` against a release signature and a public key, both given as base64 of the
// minisign text files. The public key is decoded and checked first. Never returns false: every
// rejection is an error (SignatureBase64, SignatureText or SignatureInvalid).
[[nodiscard]] Result<bool> verify_signature(std::span<const std::uint8_t> data, std::string_view release_signature,
                                            std::string_view public_key);

// The trusted comment of a release signature, read only after its global signature verified with
// the public key. The comment is a list of "name:value" fields separated by tabs, as minisign and
// varlo-release write it: "timestamp:T<TAB>file:NAME<TAB>version:V<TAB>size:N".
struct TrustedComment {
  std::string text;
  std::optional<std::string> version;  // "version:", when the comment names one
  std::optional<std::uint64_t> size;   // "size:": the archive's length in bytes, when named
};

// Decodes the public key, then the release signature, checks the key id and verifies the global
// signature (which covers the trusted comment); the archive itself is not needed. Errors are those
// of verify_signature; a "version:" or "size:" field named twice, or a size that is not a decimal
// number, is SignatureInvalid.
[[nodiscard]] Result<TrustedComment> read_trusted_comment(std::string_view release_signature,
                                                          std::string_view public_key);

// Verifies a release while its archive arrives. Starting decodes the public key and the release
// signature and verifies the trusted comment, so it fails before anything is fetched. For a
// prehashed ("ED") signature every chunk goes into the BLAKE2b-512 state as it arrives, and only
// the Ed25519 checks remain after the last byte; a legacy ("Ed") signature covers the bytes
// themselves and is verified over the whole archive at the end.
class ReleaseVerifier {
 public:
  // Errors as read_trusted_comment's.
  [[nodiscard]] static Result<ReleaseVerifier> start(std::string_view release_signature, std::string_view public_key);
  ReleaseVerifier(ReleaseVerifier&& other) noexcept;
  ReleaseVerifier& operator=(ReleaseVerifier&& other) noexcept;
  ReleaseVerifier(const ReleaseVerifier&) = delete;
  ReleaseVerifier& operator=(const ReleaseVerifier&) = delete;
  ~ReleaseVerifier();

  [[nodiscard]] const TrustedComment& comment() const;
  // The next chunk of the archive.
  void update(std::span<const std::uint8_t> chunk);
  // `archive` is every chunk given to update, in order. SignatureInvalid when it does not verify.
  [[nodiscard]] Result<void> finish(std::span<const std::uint8_t> archive);

 private:
  struct State;
  explicit ReleaseVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A signed version must be the offered one: SignatureInvalid naming both when it differs (leading
// "v"s are not part of either). A comment without a version accepts any.
[[nodiscard]] Result<void> check_signed_version(const TrustedComment& comment, std::string_view offered_version);

}  // namespace varlo::updater
