#include "varlo/updater/restart.h"

#include <plist/plist.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "varlo/handles/plist.h"
#include "varlo/log.h"
#include "varlo/result.h"
#include "varlo/updater/bundle_location.h"

extern char** environ;

namespace varlo::updater {
namespace {

// The executable named by <Contents>/Info.plist (XML or binary), if it names one.
std::optional<std::string> bundle_executable(const std::filesystem::path& contents) {
  std::ifstream in(contents / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (data.size() > (16u << 20)) return std::nullopt;  // no real Info.plist is this large
  }
  if (in.bad() || data.empty()) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &raw);
  if (raw == nullptr) return std::nullopt;
  handles::PlistPtr root(raw);
  if (plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root.get(), "CFBundleExecutable");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string out = value;
  std::free(value);
  return out;
}

// A name CFBundleExecutable may hold: one path component, naming something in MacOS itself.
bool is_single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The program to start: the one Info.plist names (which must be an executable regular file
// right inside Contents/MacOS), or the executable itself when Info.plist names none. An error
// text when Info.plist names one that cannot be the bundle's program.
varlo::Result<std::filesystem::path, std::string> program_to_start(const std::filesystem::path& executable) {
  const std::filesystem::path dir = executable.parent_path();
  const std::filesystem::path contents = dir.parent_path();
  if (dir.filename() != "MacOS" || contents.filename() != "Contents") return executable;
  auto name = bundle_executable(contents);
  if (!name) return executable;
  if (!is_single_component(*name)) {
    return tl::unexpected("CFBundleExecutable \"" + *name + "\" in Info.plist is not a single file name");
  }
  const std::filesystem::path program = dir / *name;
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return tl::unexpected("CFBundleExecutable \"" + *name + "\" in Info.plist names no executable file in " +
                          dir.string());
  }
  return program;
}

}  // namespace

std::string restart(const std::vector<std::string>& args) {
  auto executable = starting_executable_path();
  if (!executable) return executable.error().message;
  auto chosen = program_to_start(*executable);
  if (!chosen) return chosen.error();
  const std::string program = chosen->string();
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  for (std::size_t i = 1; i < args.size(); ++i) owned.push_back(args[i]);
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); err != 0) {
    VARLO_ERROR("varlo::updater::restart", "failed to restart app: " + std::string(std::strerror(err)));
    return program + ": " + std::strerror(err);
  }
  ::_exit(0);
}

}  // namespace varlo::updater
