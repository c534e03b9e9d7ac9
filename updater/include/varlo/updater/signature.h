#pragma once

#include <cstdint>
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

}  // namespace varlo::updater
