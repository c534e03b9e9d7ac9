#pragma once

#include <string>
#include <vector>

namespace varlo::updater {

// Starts the freshly installed version and ends this process at once with status 0, without
// any exit clean-up. args is the start-up argument list: args[0] is the program path as
// invoked; args[1..] are passed on in order. The program is the one the bundle's Info.plist
// names in CFBundleExecutable (a single file name of an executable regular file in
// Contents/MacOS), else the starting executable itself. Returns only when nothing could be
// started, with the reason, so that the caller can tell the user.
[[nodiscard]] std::string restart(const std::vector<std::string>& args);

}  // namespace varlo::updater
