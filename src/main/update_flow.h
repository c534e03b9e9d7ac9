#pragma once

#include "varlo/shell/app.h"
#include "varlo/updater/updater.h"

namespace varlo::app {

// The start-up update flow: checks for a newer signed release, asks the user, downloads,
// verifies and installs it, and relaunches. Every outcome is reported inside: one line on
// standard error for a failure, and after the user's consent also a dialog. Runs on a worker
// thread of the shell's task pool; never on the main thread (its dialogs block).
void check_for_update(varlo::shell::App app);

// The flow from the offer on: asks about the release and, on OK, downloads it with a progress
// window the user can cancel, verifies, installs and relaunches. Same thread rules as above.
void offer_update(const varlo::shell::App& app, const varlo::updater::Update& update);

}  // namespace varlo::app
