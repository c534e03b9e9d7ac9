/*
 * Exposes the built-in 32x32 opaque RGBA window icon to the context builder.
 */
#pragma once

#include "varlo/context/app_context.h"

namespace varlo::context {

[[nodiscard]] WindowIcon default_window_icon();

}  // namespace varlo::context
