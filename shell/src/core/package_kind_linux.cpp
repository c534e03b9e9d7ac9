// How a Linux build was packaged.
#include <cstdlib>

#include "app_shared.h"

namespace varlo::shell::detail {

PackageKind platform_package_kind() {
  // Only an AppImage announces itself at run time; every other build runs as a plain executable.
  return std::getenv("APPIMAGE") != nullptr ? PackageKind::AppImage : PackageKind::Unknown;
}

}  // namespace varlo::shell::detail
