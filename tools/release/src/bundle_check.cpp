/*
 * Validates an application bundle before packing and checks where its symbolic links lead.
 * check_bundle requires a NAME.app name, parses Contents/Info.plist with libplist as XML or
 * binary, and reads two string keys through string_member: CFBundleExecutable must name an
 * executable regular file in Contents/MacOS, and CFBundleShortVersionString must be non-empty.
 * check_links_stay_inside works on the entries list_bundle produced, walking each link target's
 * path components to see whether it climbs above the bundle root.
 */
#include "bundle_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <plist/plist.h>

#include "files.h"
#include "varlo/handles/plist.h"

namespace varlo::release {
namespace fs = std::filesystem;
namespace {

// A missing key or a value of any other type yields nullopt, which callers treat like an empty
// value.
std::optional<std::string> string_member(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (!value) return std::nullopt;
  std::string out(value);
  std::free(value);  // NOLINT: allocated by libplist with malloc
  return out;
}

}  // namespace

Result<BundleFacts> check_bundle(const fs::path& bundle, const std::string& bundle_name) {
  // The length test also rejects a bare ".app" with nothing before the suffix.
  if (bundle_name.size() <= 4 || !bundle_name.ends_with(".app"))
    return fail("the bundle " + bundle.string() + " is not named NAME.app; give the application bundle itself "
                "(for example build/Varlo.app), not a folder inside or around it");
  const fs::path plist_path = bundle / "Contents/Info.plist";
  struct stat st {};
  // lstat, so a link in place of Info.plist is refused by the regular-file test below instead of
  // being followed.
  if (::lstat(plist_path.c_str(), &st) != 0)
    return fail("the bundle has no Contents/Info.plist (" + describe_errno(plist_path, errno) + ")");
  if (!S_ISREG(st.st_mode)) return fail("the bundle's " + plist_path.string() + " is not a regular file");
  auto text = read_file(plist_path);
  if (!text) return fail("cannot read the bundle's Info.plist " + text.error().message);
  // Empty input and input over 16 MiB are refused before parsing; the limit also keeps the length
  // within the uint32_t that plist_from_memory takes.
  if (text->empty() || text->size() > (16u << 20))
    return fail("the bundle's " + plist_path.string() + " is not a property list (XML or binary)");
  plist_t raw = nullptr;
  // The return code is not checked; a null root is what signals a parse failure.
  plist_from_memory(text->data(), static_cast<std::uint32_t>(text->size()), &raw);
  const handles::PlistPtr root(raw);
  if (!root) return fail("the bundle's " + plist_path.string() + " is not a property list (XML or binary)");
  if (plist_get_node_type(root.get()) != PLIST_DICT)
    return fail("the bundle's " + plist_path.string() + " does not hold a dictionary");

  BundleFacts facts;
  auto executable = string_member(root.get(), "CFBundleExecutable");
  if (!executable || executable->empty())
    return fail("the bundle's Info.plist has no CFBundleExecutable string naming the program in Contents/MacOS");
  // The name is joined onto Contents/MacOS below, so slashes or dot names would point somewhere
  // else.
  if (*executable == "." || *executable == ".." || executable->find('/') != std::string::npos)
    return fail("the bundle's CFBundleExecutable \"" + *executable + "\" is not a plain file name");
  const fs::path program = bundle / "Contents/MacOS" / *executable;
  if (::lstat(program.c_str(), &st) != 0)
    return fail("the bundle's CFBundleExecutable " + *executable + " is missing: " + describe_errno(program, errno));
  if (!S_ISREG(st.st_mode))
    return fail("the bundle's CFBundleExecutable " + program.string() + " is not a regular file");
  // Any one execute bit, for owner, group or others, is enough.
  if ((st.st_mode & 0111) == 0)
    return fail("the bundle's CFBundleExecutable " + program.string() + " is not executable (chmod +x it)");
  facts.executable = *executable;

  auto version = string_member(root.get(), "CFBundleShortVersionString");
  if (!version || version->empty())
    return fail("the bundle's Info.plist has no CFBundleShortVersionString (the version the application reports)");
  facts.short_version = *version;
  return facts;
}

Result<void> check_links_stay_inside(const std::vector<BundleEntry>& entries) {
  for (const BundleEntry& entry : entries) {
    if (entry.kind != EntryKind::Symlink) continue;
    const std::string& target = entry.link_target;
    const auto refuse = [&] {
      return fail("the link " + entry.source.string() + " -> " + target +
                  " leads out of the bundle, which the installer refuses; make it relative and inside the bundle");
    };
    if (target.empty() || target.front() == '/') return refuse();
    // Depth below the bundle folder of the link's own folder: "Varlo.app/Contents/x" sits at 1.
    long depth = -1;
    // Each slash in entry.path adds one: Varlo.app/Contents/x has two slashes, so depth ends at 1,
    // and a link directly in the bundle root ends at 0.
    for (const char c : entry.path) depth += c == '/' ? 1 : 0;
    std::size_t at = 0;
    // The loop runs while at <= size so the last component is visited; a trailing slash gives an
    // empty final part, which is skipped. Example: a link at depth 1 with target ../../x goes to
    // 0, then -1, and is refused; ../Resources/../x stays at 0 or above and passes.
    while (at <= target.size()) {
      const std::size_t end = std::min(target.find('/', at), target.size());
      const std::string_view part(target.data() + at, end - at);
      if (part == "..") {
        if (--depth < 0) return refuse();
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      at = end + 1;
    }
  }
  return {};
}

}  // namespace varlo::release
