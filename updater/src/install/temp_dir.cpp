/*
 * Creates uniquely named temporary folders and clears away those left by processes that have died.
 * A TempDir owns one folder and removes it through remove_tree when destroyed; an empty path means
 * it owns nothing, which is how moving from it and keep() both stop the removal. sweep_stale reads
 * a folder's names, uses owner_of to parse each one and process_alive to test its owner, and
 * removes only this user's folders whose owner is gone.
 */
#include "temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace varlo::updater::detail {

std::filesystem::path user_temp_dir() {
  // An empty TMPDIR counts as unset, so /tmp is used.
  const char* env = std::getenv("TMPDIR");
  return (env != nullptr && *env != '\0') ? std::filesystem::path(env) : std::filesystem::path("/tmp");
}

varlo::Result<TempDir, IoError> TempDir::create(const std::filesystem::path& base, std::string_view prefix) {
  // mkdtemp draws the six characters from the 62 letters and digits.
  std::string templ = (base / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer ending in NUL.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return tl::unexpected(IoError::from_errno(errno));
  return TempDir(std::filesystem::path(buffer.data()));
}

// Clearing the source path means only this object removes the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() { remove_now(); }

void TempDir::remove_now() {
  if (path_.empty()) return;
  remove_tree(path_);
  path_.clear();
}

namespace {

// The owning process of a name <prefix><pid>-XXXXXX, or 0 when the name is not of that form.
pid_t owner_of(std::string_view name) {
  for (std::string_view prefix : {backup_prefix, extract_prefix, staging_prefix, installing_prefix}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    // For "varlo-installing-1234-a1B2c3", rest is "1234-a1B2c3": dash is 4 and the size is 11,
    // which equals 4 + 7. A pid has at most nine digits, so the value stays below 10^9.
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() != dash + 7) return 0;
    pid_t pid = 0;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') return 0;
      pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dash + 1)) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
    }
    return pid;
  }
  return 0;
}

// Signal 0 only probes. EPERM means the process exists but belongs to another user, so it still
// counts as alive.
bool process_alive(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

void sweep_stale(const std::filesystem::path& base, bool bundle_in_place) {
  DIR* stream = ::opendir(base.c_str());
  if (stream == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(stream)) {
    const pid_t owner = owner_of(e->d_name);
    if (owner <= 0 || process_alive(owner)) continue;
    const std::string_view name = e->d_name;
    if (!bundle_in_place && (name.starts_with(backup_prefix) || name.starts_with(installing_prefix))) continue;
    struct stat st {};
    // The entry is not followed, so a link bearing such a name is never taken as a folder.
    if (::fstatat(::dirfd(stream), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) stale.emplace_back(e->d_name);
  }
  ::closedir(stream);
  // Nothing is removed until the listing is closed, so the folder does not change while it is
  // being read.
  for (const auto& name : stale) remove_tree(base / name);
}

}  // namespace varlo::updater::detail
