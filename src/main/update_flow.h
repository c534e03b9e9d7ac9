#pragma once

#include "varlo/shell/app.h"

namespace varlo::app {

// The start-up update flow: checks for a newer signed release, asks the user, downloads,
// verifies and installs it, and relaunches. Every outcome is reported inside: one line on
// standard error for a failure, and after the user's consent also a dialog. Runs on a worker
// thread of the shell's task pool; never on the main thread (its dialogs block).
void check_for_update(varlo::shell::App app);

}  // namespace varlo::app
