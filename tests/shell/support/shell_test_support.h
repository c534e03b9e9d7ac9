#pragma once

// Helpers for tests that run real windows and web views: an isolated WebKit environment,
// child processes (killed only by their own pid), the loopback page server and polling.
// Header-only; include from tests under tests/shell/ and tests/main/.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"
#include "test_temp_dir.h"
#include "x_display.h"

namespace varlo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit's data and cache directories go to a temporary place per test process, and the web
// process draws without compositing (Xvfb has no GL worth using).
inline const fs::path& isolate_webkit_env() {
  static TempDir dir("varlo-xdg");
  static bool done = [] {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      fs::path sub = dir.path() / name;
      fs::create_directories(sub);
      fs::permissions(sub, fs::perms::owner_all);
      setenv(name, sub.c_str(), 1);
    }
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return true;
  }();
  (void)done;
  return dir.path();
}

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A child process with its standard output and error captured in files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::vector<std::string>& unset = {})
      : out_(dir_.path() / "stdout"), err_(dir_.path() / "stderr") {
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      for (const auto& k : unset) unsetenv(k.c_str());
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { kill_now(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit status, or nothing when the child has not ended in time (it keeps running).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s) {
    if (status_) return status_;
    int raw = 0;
    bool ended = wait_until([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; }, timeout);
    if (!ended) return std::nullopt;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }
  void kill_now() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      waitpid(pid_, &raw, 0);
      status_ = -1;
    }
  }
  [[nodiscard]] std::string out() const { return slurp(out_); }
  [[nodiscard]] std::string err() const { return slurp(err_); }

 private:
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempDir dir_{"varlo-child"};
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A visible window of a process whose title matches the pattern, waited for up to 20 s; empty
// when none appears. Tests run side by side on one display, so the owner's pid is part of it.
inline std::string find_window(pid_t pid, const std::string& title_pattern) {
  std::string xid = run_capture({"timeout", "20", "xdotool", "search", "--all", "--sync", "--onlyvisible", "--pid",
                                 std::to_string(pid), "--name", title_pattern})
                        .output;
  xid = xid.substr(0, xid.find('\n'));  // the first one found
  while (!xid.empty() && xid.back() == ' ') xid.pop_back();
  return xid;
}

// Focuses a window and types keys into it. Without a window manager the X server sends keys
// to the focused window only, so the pair is done under a lock that other tests take as well.
inline void press_keys(const std::string& xid, const std::string& keys) {
  static_cast<void>(run_command({"flock", "/tmp/varlo-test-x11-keys.lock", "xdotool", "windowfocus", "--sync", xid, "key", keys}));
}

// The loopback page server (page_server.py) over a directory of pages the test writes.
class PageServer {
 public:
  PageServer()
      : child_({"python3", VARLO_SOURCE_DIR "/tests/shell/support/page_server.py", root_.path().string(),
                (log_dir_.path() / "reports.log").string()}) {
    wait_until([&] { return !child_.out().empty() && child_.out().back() == '\n'; }, 10s);
    port_ = std::atoi(child_.out().c_str());
  }
  void page(const std::string& name, const std::string& html) const { std::ofstream(root_.path() / name) << html; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/" + path;
  }
  [[nodiscard]] std::vector<std::string> reports() const {
    std::vector<std::string> lines;
    std::ifstream in(log_dir_.path() / "reports.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  [[nodiscard]] bool has_report(const std::string& line) const {
    for (const auto& l : reports()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  TempDir root_{"varlo-pages"};
  TempDir log_dir_{"varlo-reports"};
  Child child_;
  int port_ = 0;
};

// The page-side helper every test page includes: report('key', value) sends "key=value".
inline constexpr const char* report_js = R"JS(
<script>
function report(key, value) {
  var xhr = new XMLHttpRequest();
  xhr.open('GET', '/report?' + encodeURIComponent(key + '=' + value), false);
  try { xhr.send(); } catch (e) {}
}
</script>
)JS";

}  // namespace varlo::test
