#pragma once

#include "varlo/handles.h"

namespace varlo::updater::detail {

using Fd = handles::Fd;

}  // namespace varlo::updater::detail
