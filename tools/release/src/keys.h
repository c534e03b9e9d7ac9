#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "varlo/minisign.h"
#include "varlo/result.h"

namespace varlo::release {

// Reads a minisign secret-key file, asking for its password only when it is encrypted.
// Errors name the file and say whether it was unreadable, malformed or the password wrong.
[[nodiscard]] Result<minisign::SecretKey> load_secret_key(const std::filesystem::path& path);

// The updater's form of a public key (base64 of the minisign public-key file) from what a maker
// types: that base64 text itself, or the path of a public-key file or of a file holding the base64.
[[nodiscard]] Result<std::string> load_public_key_base64(std::string_view argument);

}  // namespace varlo::release
