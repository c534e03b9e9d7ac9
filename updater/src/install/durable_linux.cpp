// Linux's calls for bringing files to the disk and for the atomic exchange.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "durable.h"

namespace varlo::updater::detail {

int flush_to_disk(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int flush_file_system(int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }

void start_writeback(int fd) {
#if defined(SYNC_FILE_RANGE_WRITE)
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
  (void)a;
  (void)b;
  return ENOSYS;
#endif
}

}  // namespace varlo::updater::detail
