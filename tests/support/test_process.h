#pragma once

// Running programs from tests with argument vectors (no shell, no quoting): to completion, with
// their output captured, or as a long-running child stopped by its own PID.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace varlo::test {

namespace detail {

// Where a program named without a slash is found along `path` (a PATH value); a name with a
// slash as it is; empty when there is none.
inline std::string find_program(const std::string& name, const std::string& path) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string candidate = (end > start ? path.substr(start, end - start) : ".") + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

// A program, its arguments and its environment, all prepared before fork: between fork and exec
// the child calls only functions that are safe there, whatever the test's other threads hold.
class Exec {
 public:
  explicit Exec(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
                bool only_env = false)
      : argv_(std::move(argv)) {
    if (!only_env) {
      for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos && env.count(text.substr(0, equals)) == 0) env_.push_back(text);
      }
    }
    std::string path;
    for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
    for (const auto& entry : env_) {
      if (entry.starts_with("PATH=")) path = entry.substr(5);
    }
    program_ = argv_.empty() ? std::string() : find_program(argv_[0], path);
    for (auto& a : argv_) args_.push_back(a.data());
    args_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;

  // In the child: becomes the program, or ends with status 127.
  [[noreturn]] void run() const {
    if (!program_.empty()) execve(program_.c_str(), args_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::string program_;
  std::vector<char*> args_;
  std::vector<char*> envp_;
};

inline int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

inline File temporary_file() { return {std::tmpfile(), &std::fclose}; }

inline std::string contents(std::FILE* file) {
  std::string text;
  if (file == nullptr) return text;
  std::rewind(file);
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  return text;
}

}  // namespace detail

// Runs a command to completion with the test's own standard streams; returns its exit status
// (128 + the signal when killed, -1 when it could not run).
inline int run_command(const std::vector<std::string>& argv) {
  const detail::Exec exec(argv);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) exec.run();
  return detail::wait_status(pid);
}

// Whether a program of this name is found on PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  return program.find('/') == std::string::npos && !detail::find_program(program, path ? path : "").empty();
}

// Where a program's standard error goes.
enum class ErrorStream {
  Capture,  // into RunResult::err
  Merge,    // into RunResult::out, interleaved with standard output
  Inherit,  // to the test's own standard error
};

// How to run a program: RunOptions().with_input("y\n").in_dir(folder)...
struct RunOptions {
  std::string input;                       // fed on standard input (empty: end of file at once)
  std::map<std::string, std::string> env;  // set on top of the test's environment
  bool only_env = false;                   // `env` is the whole environment
  std::filesystem::path cwd;               // the working directory; empty: the test's
  ErrorStream errors = ErrorStream::Capture;

  RunOptions& with_input(std::string text) {
    input = std::move(text);
    return *this;
  }
  RunOptions& with_env(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) env[name] = value;
    return *this;
  }
  // The program sees these variables and no others.
  RunOptions& with_only_env(std::map<std::string, std::string> variables) {
    env = std::move(variables);
    only_env = true;
    return *this;
  }
  RunOptions& in_dir(std::filesystem::path dir) {
    cwd = std::move(dir);
    return *this;
  }
  RunOptions& with_errors(ErrorStream to) {
    errors = to;
    return *this;
  }
};

struct RunResult {
  int status = -1;  // the exit status; 128 + the signal when killed; -1 when it could not start
  std::string out;  // its standard output
  std::string err;  // its standard error (with ErrorStream::Capture)
};

// Runs a program (found on PATH) to completion and collects its exit status and output. The
// streams go through unnamed temporary files, so a program that writes much to both never waits
// on a full pipe.
inline RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  RunResult result;
  detail::File in = detail::temporary_file();
  detail::File out = detail::temporary_file();
  detail::File err = detail::temporary_file();
  if (!in || !out || !err) return result;
  if (!options.input.empty() &&
      std::fwrite(options.input.data(), 1, options.input.size(), in.get()) != options.input.size()) {
    return result;
  }
  std::fflush(in.get());
  std::rewind(in.get());
  std::fflush(stdout);
  std::fflush(stderr);
  const detail::Exec exec(argv, options.env, options.only_env);
  const int in_fd = fileno(in.get()), out_fd = fileno(out.get()), err_fd = fileno(err.get());
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    dup2(in_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    if (options.errors == ErrorStream::Capture) dup2(err_fd, STDERR_FILENO);
    if (options.errors == ErrorStream::Merge) dup2(out_fd, STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    exec.run();
  }
  result.status = detail::wait_status(pid);
  result.out = detail::contents(out.get());
  result.err = detail::contents(err.get());
  return result;
}

struct CommandOutput {
  int status = -1;     // as RunResult::status
  std::string output;  // what it wrote to its standard output (and its standard error when merged)
};

// Runs a command to completion and captures its standard output; with `merge_stderr`, its
// standard error too (otherwise that goes to the test's own).
inline CommandOutput run_capture(const std::vector<std::string>& argv, bool merge_stderr = false) {
  RunResult r = run_program(argv, RunOptions().with_errors(merge_stderr ? ErrorStream::Merge : ErrorStream::Inherit));
  return {r.status, std::move(r.out)};
}

// A long-running child process; it is killed (by its PID only) when this object goes away, and
// also when the test process dies.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    const detail::Exec exec(argv);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
      }
      exec.run();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  [[nodiscard]] bool running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace varlo::test
