#pragma once

// The X display of tests that open windows. With DISPLAY set (scripts/run-tests runs the suite on
// one private Xvfb), that server is used once it answers. Without it, the test process starts
// its own Xvfb: the server picks a free display (-displayfd), runs with -noreset, is checked to
// answer, and is stopped with SIGTERM when the process ends (or dies: PR_SET_PDEATHSIG).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace varlo::test {

// True when an X server accepts a connection on the local socket of display ":N" (or ":N.S").
// A connection is what a client needs; it does not need the handshake to tell a dead server.
inline bool x_display_answers(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return false;
  const std::string number = display.substr(1, display.find('.') == std::string::npos ? std::string::npos
                                                                                         : display.find('.') - 1);
  const std::string path = "/tmp/.X11-unix/X" + number;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class PrivateXvfb {
 public:
  PrivateXvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    const std::string fd_text = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls from here on
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      fcntl(fds[1], F_SETFD, 0);  // the write end stays open in Xvfb
      execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
             "1920x1080x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ > 0) name_ = read_display(fds[0]);
    close(fds[0]);
    if (!name_.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!alive() && running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!alive()) stop();
  }
  ~PrivateXvfb() { stop(); }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  // ":N" while our own server runs and answers; empty otherwise.
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool alive() { return !name_.empty() && running() && x_display_answers(name_); }

  void stop() {
    if (pid_ > 0 && running()) {
      ::kill(pid_, SIGTERM);  // it removes its lock file and socket itself
      int raw = 0;
      waitpid(pid_, &raw, 0);
    }
    pid_ = -1;
    name_.clear();
  }

 private:
  bool running() {
    if (pid_ <= 0) return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  static std::string read_display(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.empty() || text.back() != '\n') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char buffer[32];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return {};  // the server ended without naming a display
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return ":" + text.substr(0, text.size() - 1);
  }

  pid_t pid_ = -1;
  std::string name_;
};

struct DisplayCheck {
  bool usable = false;
  std::string reason;  // when not usable
};

// Makes DISPLAY name an X server that answers, starting a private Xvfb for this process when
// DISPLAY is unset. A DISPLAY that is set but does not answer is a fault of the run, not a reason
// to skip: the caller fails the test with the reason.
inline DisplayCheck ensure_display() {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    if (x_display_answers(display)) return {true, {}};
    return {false, std::string("the X display ") + display + " does not answer"};
  }
  static PrivateXvfb server;
  if (!server.alive()) return {false, "no X display, and Xvfb could not be started"};
  setenv("DISPLAY", server.name().c_str(), 1);
  return {true, {}};
}

// In a test's SetUp: skips when no display can be had, fails when the given one is dead.
#define VARLO_REQUIRE_DISPLAY()                                                 \
  do {                                                                          \
    const char* varlo_given_ = std::getenv("DISPLAY");                         \
    const bool varlo_had_display_ = varlo_given_ != nullptr && *varlo_given_ != '\0'; \
    const auto varlo_display_ = ::varlo::test::ensure_display();              \
    if (!varlo_display_.usable && !varlo_had_display_) GTEST_SKIP() << varlo_display_.reason; \
    ASSERT_TRUE(varlo_display_.usable) << varlo_display_.reason;                \
  } while (false)

}  // namespace varlo::test
