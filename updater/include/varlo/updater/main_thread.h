#pragma once

#include <functional>

namespace varlo::updater {

// Hands a job to the application's main (event-loop) thread. Answers false when the job
// cannot be posted, for instance because the event loop no longer runs; the job is then
// dropped without running. Copies share the same target and may be used from any thread.
using MainThreadRunner = std::function<bool(std::function<void()> job)>;

}  // namespace varlo::updater
