#pragma once

// The compiled-in settings. They are defined in one generated translation unit per build
// (cmake/settings.cpp.in, from the VARLO_* cache variables), so that another build of the same
// program, with other values, compiles that one file again and links the same libraries.

#include <cstdint>
#include <string_view>

namespace varlo::settings {

[[nodiscard]] std::string_view site_url();           // the remote page the main window shows
[[nodiscard]] std::string_view update_endpoint();    // the release manifest address template
[[nodiscard]] std::string_view updater_pubkey();     // base64 of the minisign public-key file
[[nodiscard]] std::string_view version();            // the product version this build reports
[[nodiscard]] std::string_view bundle_identifier();  // the bundle's reverse-DNS identifier
// The largest update archive downloaded when its signature states no size.
[[nodiscard]] std::uint64_t max_release_bytes();

}  // namespace varlo::settings
