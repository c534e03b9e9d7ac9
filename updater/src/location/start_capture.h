#pragma once

#include <filesystem>

#include "varlo/result.h"

namespace varlo::updater::detail {

// The path the process was started with as the system reports it, links kept, made absolute
// against the working directory. One implementation per platform (start_capture_linux.cpp;
// start_capture_mac.mm).
[[nodiscard]] varlo::Result<std::filesystem::path, IoError> os_started_path();

// Called once by the platform's load-time initialiser, before main: records the arguments
// and the starting executable path.
void capture_at_start(int argc, char** argv);

}  // namespace varlo::updater::detail
