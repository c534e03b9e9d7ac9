#pragma once

#include <functional>

namespace varlo::updater::detail {

// The steps of the replacement, named so that tests can make one of them fail or stop there.
// Synced: the unpacked tree has reached the disk, nothing is swapped yet; Exchanged: the swap
// has just happened, before its folder is synced (an answer there is ignored).
enum class SwapStep { Synced, Exchange, Exchanged, MoveAside, MoveIntoPlace, MoveBack };

// Test seam: answers an errno to fail that step with, or 0 to let it run. Set it before an
// installation starts and clear it after; it is not guarded against concurrent use.
using SwapFault = std::function<int(SwapStep)>;
void set_swap_fault(SwapFault fault);

}  // namespace varlo::updater::detail
