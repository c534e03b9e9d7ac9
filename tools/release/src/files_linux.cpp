// The no-replace rename on Linux.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "files.h"

namespace varlo::release {

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace varlo::release
