#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "varlo/result.h"

namespace varlo::updater {

// One word for a POSIX shell, whatever it holds: wrapped in single quotes, each inner single
// quote written as '\'' (close, escaped quote, reopen).
[[nodiscard]] std::string quote_shell_word(std::string_view word);

// The AppleScript source that runs a shell command as an administrator:
// do shell script "<command, \ and " escaped>" with administrator privileges
[[nodiscard]] std::string compose_applescript(std::string_view shell_command);

// The privileged step: the installer program inside the installed bundle, run as an
// administrator on the archive and its signature, which it verifies again itself.
struct ElevatedCommand {
  std::vector<std::string> arguments;  // installer, "--", archive, signature, bundle: all absolute
  std::string shell_command;           // the same arguments as one shell command line, each word quoted
  std::string applescript;             // compose_applescript(shell_command)
};

// Where the installer program lies inside a bundle.
[[nodiscard]] std::filesystem::path installer_in_bundle(const std::filesystem::path& bundle);

[[nodiscard]] ElevatedCommand compose_elevated_install(const std::filesystem::path& installer,
                                                       const std::filesystem::path& archive,
                                                       const std::filesystem::path& signature,
                                                       const std::filesystem::path& bundle);

// The platform's way of running the installer with administrator rights. It runs on the
// installing (worker) thread and waits there, so the window stays responsive while the
// system's prompt is open.
class ElevatedRunner {
 public:
  virtual ~ElevatedRunner() = default;
  // Success only when the installer ran and reported success.
  [[nodiscard]] virtual varlo::Result<void> run(const ElevatedCommand& command) = 0;
};

// Starts the program of platform_elevated_argv and waits for it.
ElevatedRunner& platform_elevated_runner();

// The program and arguments the platform runner starts for a command: the system's
// administrator prompt given the arguments (elevated_linux.cpp), or the AppleScript that runs
// the shell command with administrator privileges (elevated_mac.mm).
[[nodiscard]] std::vector<std::string> platform_elevated_argv(const ElevatedCommand& command);

}  // namespace varlo::updater
