/*
 * Keeps a fixed table of temporary-file paths and a saved terminal state in static storage, which
 * a handler for SIGINT, SIGTERM and SIGHUP reads. The handler unlinks every path still marked
 * used, puts the saved terminal attributes back if any were saved, and then restores the default
 * action and raises the signal again, so the process ends as that signal would.
 */
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace varlo::release {
namespace {

// Plain static storage: the handler may only touch memory that is never reallocated.
constexpr int slots = 8;
char temp_paths[slots][PATH_MAX];
volatile sig_atomic_t temp_used[slots];
termios terminal_state;
volatile sig_atomic_t terminal_saved = 0;

void on_signal(int sig) {
  for (int i = 0; i < slots; ++i) {
    if (temp_used[i]) ::unlink(temp_paths[i]);
  }
  if (terminal_saved) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminal_state);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install_interrupt_cleanup() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

int register_temp_file(const char* path) {
  if (std::strlen(path) >= PATH_MAX) return -1;
  for (int i = 0; i < slots; ++i) {
    if (!temp_used[i]) {
      std::strcpy(temp_paths[i], path);
      // The slot is marked used only after the copy is complete, so the handler never unlinks a
      // half-written path.
      temp_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void unregister_temp_file(int slot) {
  if (slot >= 0 && slot < slots) temp_used[slot] = 0;
}

void set_terminal_restore(const termios& saved) {
  terminal_state = saved;
  terminal_saved = 1;
}

void clear_terminal_restore() { terminal_saved = 0; }

}  // namespace varlo::release
