#include "varlo/updater/bundle_location.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "start_capture.h"

namespace varlo::updater {
namespace {

namespace fs = std::filesystem;

struct Captured {
  bool done = false;
  std::optional<fs::path> path;
  IoError error;
  std::vector<std::string> arguments;
};

// A function-local static, so the capture never runs before the storage is constructed.
Captured& captured() {
  static Captured value;
  return value;
}

// Any symbolic link on the way makes the path untrustworthy for replacing the bundle: an update
// would land wherever the link points, not where the program lies.
varlo::Result<fs::path, IoError> capture() {
  auto path = detail::os_started_path();
  if (!path) return tl::unexpected(path.error());
  for (fs::path current = *path;; current = current.parent_path()) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      return tl::unexpected(
          IoError{std::make_error_code(std::errc::invalid_argument),
                  "the executable's path " + path->string() + " contains a symbolic link: " + current.string()});
    }
    if (current == current.parent_path() || current.parent_path().empty()) break;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(*path, ec);
  if (ec) return tl::unexpected(IoError::from(ec));
  return canonical;
}

void store_capture() {
  auto result = capture();
  captured().done = true;
  if (result) {
    captured().path = std::move(*result);
  } else {
    captured().error = std::move(result.error());
  }
}

// The parent in the sense of "the directory holding it": none for the root or an empty path,
// and none for a bare relative name, whose empty parent would name no directory at all.
std::optional<fs::path> parent_of(const fs::path& path) {
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

bool is_bundle_name(const fs::path& name) {
  const std::string text = name.string();
  return text.size() > 4 && text.ends_with(".app");
}

}  // namespace

void detail::capture_at_start(int argc, char** argv) {
  if (!captured().done) store_capture();
  captured().arguments.clear();
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) captured().arguments.emplace_back(argv[i]);
}

const std::vector<std::string>& start_up_arguments() { return captured().arguments; }

Result<fs::path> replaceable_bundle_path(const fs::path& executable) {
  // Whole components from the end: EXE, "MacOS", "Contents", NAME.app, and a folder above.
  std::vector<fs::path> parts(executable.begin(), executable.end());
  const bool real_bundle = executable.is_absolute() && parts.size() >= 5 && !parts.back().empty() &&
                           parts.back() != "." && parts.back() != ".." && parts[parts.size() - 2] == "MacOS" &&
                           parts[parts.size() - 3] == "Contents" && is_bundle_name(parts[parts.size() - 4]);
  if (!real_bundle) return fail(UpdaterError::no_extract_path());
  return extract_path_from_executable(executable);
}

varlo::Result<fs::path, IoError> starting_executable_path() {
  // A static initialiser of another file may ask before the load-time capture above has run.
  if (!captured().done) store_capture();
  const Captured& value = captured();
  if (value.path) return *value.path;
  return tl::unexpected(value.error);
}

Result<fs::path> extract_path_from_executable(const fs::path& executable) {
  auto directory = parent_of(executable);
  if (!directory) return fail(UpdaterError::no_extract_path());
  if (directory->string().find("Contents/MacOS") == std::string::npos) return *directory;
  auto contents = parent_of(*directory);
  if (!contents) return fail(UpdaterError::no_extract_path());
  auto bundle = parent_of(*contents);
  if (!bundle) return fail(UpdaterError::no_extract_path());
  return *bundle;
}

}  // namespace varlo::updater
