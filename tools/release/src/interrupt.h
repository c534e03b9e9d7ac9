#pragma once

#include <termios.h>

namespace varlo::release {

// On Ctrl-C, SIGTERM or SIGHUP: remove the temporary files still registered and give the
// terminal its echo back, then end as the signal would. Installed once by main().
void install_interrupt_cleanup();

// Slots for temporary files (-1 when none is free: the file is then only removed normally).
int register_temp_file(const char* path);
void unregister_temp_file(int slot);

void set_terminal_restore(const termios& saved);
void clear_terminal_restore();

}  // namespace varlo::release
