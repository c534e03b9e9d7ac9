#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "varlo/result.h"

namespace varlo::updater {

// One word for a POSIX shell, whatever it holds: wrapped in single quotes, each inner single
// quote written as '\'' (close, escaped quote, reopen).
[[nodiscard]] std::string quote_shell_word(std::string_view word);

// The privileged replacement: rm -rf '<bundle>' && mv -f '<extract>' '<bundle>'.
[[nodiscard]] std::string compose_replace_command(const std::filesystem::path& bundle,
                                                  const std::filesystem::path& extract);

// The AppleScript source that runs a shell command as an administrator:
// do shell script "<command, \ and " escaped>" with administrator privileges
[[nodiscard]] std::string compose_applescript(std::string_view shell_command);

// The platform's way of running the replacement command with administrator rights.
class ElevatedRunner {
 public:
  virtual ~ElevatedRunner() = default;
  // Runs on the main thread; the result says whether the privileged command succeeded.
  [[nodiscard]] virtual varlo::Result<void> run(const std::string& shell_command, const std::string& applescript) = 0;
};

// Linux: pkexec /bin/sh -c <command>; macOS: the AppleScript through OSAKit.
ElevatedRunner& platform_elevated_runner();

}  // namespace varlo::updater
