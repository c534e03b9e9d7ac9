/*
 * Reads a password while keeping copies to a minimum. From a terminal, it prints the prompt to
 * stderr, turns echo off for the read and puts it back afterwards, asking twice when confirmation
 * is wanted. Otherwise it takes the first line of standard input. Bytes are read one at a time
 * with read(2) into a Secret, whose buffer is reserved up front and zeroed with sodium_memzero on
 * destruction and on move-assignment.
 */
#include "password.h"

#include "interrupt.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace varlo::release {
namespace {

// Enough room that a typed password never makes the buffer move (which would leave a copy).
constexpr std::size_t reserved = 4096;

class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // ECHONL keeps the newline echoed, so pressing Enter still moves the cursor past the prompt.
      quiet.c_lflag |= ECHONL;
      // The saved settings go to set_terminal_restore before echo is switched off, and are
      // withdrawn if tcsetattr fails.
      set_terminal_restore(saved_);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
      if (!active_) clear_terminal_restore();
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    clear_terminal_restore();
  }

 private:
  termios saved_{};
  bool active_ = false;
};

// One line from standard input without stdio buffering, so no copy lingers in a FILE buffer.
Result<Secret> read_line() {
  Secret line;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("cannot read the password: ") + std::strerror(errno));
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
    // Stops at 4095 bytes, so the 4096 bytes reserved by Secret are never outgrown and the buffer
    // is never reallocated.
    if (line.view().size() >= reserved - 1) return fail("the password is too long");
  }
  // Only a stream that yields no byte at all fails; a bare "\n" gives an empty password.
  if (!any) return fail("no password given on standard input");
  std::string_view text = line.view();
  // A trailing "\r" from a CRLF line is trimmed by copying into a new Secret; the old one wipes
  // itself when it goes out of scope.
  if (!text.empty() && text.back() == '\r') return Secret(text.substr(0, text.size() - 1));
  return line;
}

Result<Secret> ask(std::string_view prompt) {
  std::fprintf(stderr, "%.*s", static_cast<int>(prompt.size()), prompt.data());
  std::fflush(stderr);
  EchoOff quiet;
  return read_line();
}

}  // namespace

Secret::Secret() { text_.reserve(reserved); }
Secret::Secret(std::string_view text) : Secret() { text_.assign(text); }
Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.text_.clear();
  }
  return *this;
}
Secret::~Secret() { wipe(); }
void Secret::wipe() {
  if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
  text_.clear();
}

Result<Secret> read_password(std::string_view prompt, bool confirm) {
  if (::isatty(STDIN_FILENO) != 1) return read_line();
  auto first = ask(prompt);
  if (!first || !confirm) return first;
  auto second = ask("Password (one more time): ");
  if (!second) return second;
  // Both entries are wiped by their destructors, whether they match or not.
  if (first->view() != second->view()) return fail("the passwords do not match");
  return first;
}

}  // namespace varlo::release
