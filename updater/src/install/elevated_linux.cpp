// The administrator prompt on Linux: polkit's pkexec runs the installer's own argument vector,
// no shell in between.
#include "varlo/updater/elevated.h"

namespace varlo::updater {

std::vector<std::string> platform_elevated_argv(const ElevatedCommand& command) {
  std::vector<std::string> argv = {"/usr/bin/pkexec"};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  return argv;
}

}  // namespace varlo::updater
