#pragma once

#include <functional>

namespace varlo::updater::detail {

// The renames of the replacement, named so that tests can make one of them fail.
enum class SwapStep { Exchange, MoveAside, MoveIntoPlace, MoveBack };

// Test seam: answers an errno to fail that step with, or 0 to let it run. Set it before an
// installation starts and clear it after; it is not guarded against concurrent use.
using SwapFault = std::function<int(SwapStep)>;
void set_swap_fault(SwapFault fault);

}  // namespace varlo::updater::detail
