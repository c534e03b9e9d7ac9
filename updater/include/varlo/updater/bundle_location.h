#pragma once

#include <filesystem>

#include "varlo/result.h"
#include "varlo/updater/error.h"

namespace varlo::updater {

// The starting executable path captured before main; IoError when unavailable (an invalid-data
// error naming the path when any component of it is a symbolic link).
[[nodiscard]] varlo::Result<std::filesystem::path, IoError> starting_executable_path();

// The application bundle that holds an executable: two levels above a directory whose text
// contains "Contents/MacOS", otherwise the executable's directory; NoExtractPath when missing.
[[nodiscard]] Result<std::filesystem::path> extract_path_from_executable(const std::filesystem::path& executable);

}  // namespace varlo::updater
