/*
 * Builds the command that runs the bundled installer with administrator rights, and runs it. One
 * argument list is kept as a vector, joined into a single-quoted shell command and wrapped in an
 * AppleScript string. platform_elevated_argv turns the command into the argument vector that is
 * spawned. The runner waits for that child and maps its exit status to a result.
 */
#include "varlo/updater/elevated.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace varlo::updater {

std::string quote_shell_word(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string compose_applescript(std::string_view shell_command) {
  std::string out = "do shell script \"";
  for (char c : shell_command) {
    // Backslash and double quote are escaped for the AppleScript string literal; the shell's
    // single quotes pass through unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\" with administrator privileges";
  return out;
}

std::filesystem::path installer_in_bundle(const std::filesystem::path& bundle) {
  return bundle / "Contents" / "Helpers" / "varlo-installer";
}

ElevatedCommand compose_elevated_install(const std::filesystem::path& installer, const std::filesystem::path& archive,
                                         const std::filesystem::path& signature,
                                         const std::filesystem::path& bundle) {
  ElevatedCommand out;
  out.arguments = {installer.string(), "--", archive.string(), signature.string(), bundle.string()};
  for (const auto& word : out.arguments) {
    if (!out.shell_command.empty()) out.shell_command += ' ';
    out.shell_command += quote_shell_word(word);
  }
  out.applescript = compose_applescript(out.shell_command);
  return out;
}

namespace {

// Runs the system's administrator prompt as a child process and waits for it here, on the
// calling thread; no shell is involved.
class SystemPromptRunner final : public ElevatedRunner {
 public:
  varlo::Result<void> run(const ElevatedCommand& command) override {
    std::vector<std::string> args = platform_elevated_argv(command);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so argv[0] must be a full path. It returns the error number
    // instead of setting errno.
    if (int err = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); err != 0) {
      return varlo::fail(std::string("the administrator prompt could not be shown: ") + std::strerror(err));
    }
    int status = 0;
    // Retried on EINTR so that a signal arriving while the prompt is open does not turn into a
    // failure.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return varlo::fail(std::strerror(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // Exit codes 126 and 127 are taken as the prompt being dismissed or not shown; any other
    // nonzero exit, or death by a signal, counts as a failed installation.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
      return varlo::fail("the administrator prompt was dismissed or could not be shown");
    }
    return varlo::fail("the privileged installation failed");
  }
};

}  // namespace

ElevatedRunner& platform_elevated_runner() {
  // A function-local static, so every caller shares one runner, built once on first use.
  static SystemPromptRunner runner;
  return runner;
}

}  // namespace varlo::updater
