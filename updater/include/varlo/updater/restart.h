#pragma once

#include <string>
#include <vector>

namespace varlo::updater {

// Starts the freshly installed version and ends this process at once with status 0, without
// any exit clean-up. args is the start-up argument list: args[0] is the program path as
// invoked; args[1..] are passed on in order.
[[noreturn]] void restart(const std::vector<std::string>& args);

}  // namespace varlo::updater
