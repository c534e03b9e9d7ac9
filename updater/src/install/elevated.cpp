#include "varlo/updater/elevated.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace varlo::updater {

std::string quote_shell_word(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string compose_replace_command(const std::filesystem::path& bundle, const std::filesystem::path& extract) {
  const std::string target = quote_shell_word(bundle.native());
  return "rm -rf " + target + " && mv -f " + quote_shell_word(extract.native()) + " " + target;
}

std::string compose_applescript(std::string_view shell_command) {
  std::string out = "do shell script \"";
  for (char c : shell_command) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\" with administrator privileges";
  return out;
}

namespace {

// The system's standard administrator prompt here: pkexec runs the same shell command as
// root after asking. The command goes to /bin/sh as one argument, no shell in between.
class PkexecRunner final : public ElevatedRunner {
 public:
  varlo::Result<void> run(const std::string& shell_command, const std::string& /*applescript*/) override {
    std::vector<std::string> args = {"pkexec", "/bin/sh", "-c", shell_command};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return varlo::fail(std::strerror(errno));
    if (pid == 0) {
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return varlo::fail(std::strerror(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
      return varlo::fail("the administrator prompt was dismissed or could not be shown");
    }
    return varlo::fail("the privileged replacement command failed");
  }
};

}  // namespace

ElevatedRunner& platform_elevated_runner() {
  static PkexecRunner runner;
  return runner;
}

}  // namespace varlo::updater
