#include "temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace varlo::updater::detail {

std::filesystem::path user_temp_dir() {
  const char* env = std::getenv("TMPDIR");
  return (env != nullptr && *env != '\0') ? std::filesystem::path(env) : std::filesystem::path("/tmp");
}

varlo::Result<TempDir, IoError> TempDir::create(const std::filesystem::path& base, std::string_view prefix) {
  // mkdtemp draws the six characters from the 62 letters and digits.
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return tl::unexpected(IoError::from_errno(errno));
  return TempDir(std::filesystem::path(buffer.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() { remove_now(); }

void TempDir::remove_now() {
  if (path_.empty()) return;
  remove_tree(path_);
  path_.clear();
}

}  // namespace varlo::updater::detail
