#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "varlo/result.h"
#include "varlo/updater/error.h"

namespace varlo::updater {

// The starting executable path captured before main; IoError when unavailable (an invalid-data
// error naming the path when any component of it is a symbolic link).
[[nodiscard]] varlo::Result<std::filesystem::path, IoError> starting_executable_path();

// The process arguments as they were at start, program path first (empty when the load-time
// capture did not run).
[[nodiscard]] const std::vector<std::string>& start_up_arguments();

// The bundle an update may replace: only when the executable lies at NAME.app/Contents/MacOS/EXE,
// compared by whole components, is the answer extract_path_from_executable; otherwise
// NoExtractPath, so that no folder that is not an application bundle is ever replaced.
[[nodiscard]] Result<std::filesystem::path> replaceable_bundle_path(const std::filesystem::path& executable);

// The application bundle that holds an executable: two levels above a directory whose text
// contains "Contents/MacOS", otherwise the executable's directory; NoExtractPath when missing.
[[nodiscard]] Result<std::filesystem::path> extract_path_from_executable(const std::filesystem::path& executable);

}  // namespace varlo::updater
