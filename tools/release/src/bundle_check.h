#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "varlo/result.h"

namespace varlo::release {

// What a bundle says about itself in Contents/Info.plist.
struct BundleFacts {
  std::string executable;     // CFBundleExecutable, present in Contents/MacOS
  std::string short_version;  // CFBundleShortVersionString
};

// Checks that `bundle` is a complete application bundle the installed application can take
// over: named NAME.app, a readable Contents/Info.plist (XML or binary), its CFBundleExecutable
// an executable regular file in Contents/MacOS, and a CFBundleShortVersionString.
[[nodiscard]] Result<BundleFacts> check_bundle(const std::filesystem::path& bundle, const std::string& bundle_name);

// Refuses symbolic links that are absolute or lead out of the bundle (the installer refuses them).
[[nodiscard]] Result<void> check_links_stay_inside(const std::vector<BundleEntry>& entries);

}  // namespace varlo::release
