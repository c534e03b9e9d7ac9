// Where the process started, as this platform tells it.
#include <sys/auxv.h>

#include <cerrno>
#include <system_error>

#include "start_capture.h"

namespace varlo::updater::detail {

// AT_EXECFN is the path given to execve, so the links the caller went through are kept.
varlo::Result<std::filesystem::path, IoError> os_started_path() {
  const auto* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (execfn == nullptr || *execfn == '\0') return tl::unexpected(IoError::from_errno(ENOENT));
  std::filesystem::path path(execfn);
  if (path.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return tl::unexpected(IoError::from(ec));
    path = cwd / path;
  }
  return path;
}

namespace {

// The C library hands initialisers of the program the same argc and argv as main; this runs
// before main and before anything can change the working directory.
__attribute__((constructor)) void capture_process_start(int argc, char** argv, char** /*envp*/) {
  capture_at_start(argc, argv);
}

}  // namespace
}  // namespace varlo::updater::detail
