#include "update_flow.h"

namespace varlo::app {

// The check, question, download and installation come here; until then the task ends at once.
void start_update_flow(const varlo::updater::AppHandlePtr& /*app*/) {}

}  // namespace varlo::app
