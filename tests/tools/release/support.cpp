/*
 * Helpers for the release tool tests. They run the built release binary with arguments, stdin and
 * environment, record a directory tree as a path-to-description map, and list a directory in
 * sorted order. They also build a fake macOS bundle whose files have mixed modes, sizes and
 * relative symlinks, and create a key without a password through keygen.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

namespace varlo::test {

RunResult release(const std::vector<std::string>& args, std::string_view input,
                  const std::map<std::string, std::string>& env) {
  // The release binary is argv[0]; the caller's arguments follow it unchanged.
  std::vector<std::string> argv{VARLO_RELEASE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, RunOptions().with_input(std::string(input)).with_env(env));
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // lstat describes a symlink itself rather than its target, so links show up as links.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::ostringstream desc;
    // The permission bits are written in octal, so a 0755 script yields "755 file #!/bin/sh...".
    desc << std::oct << (st.st_mode & 07777) << ' ';
    if (S_ISLNK(st.st_mode)) {
      desc << "link " << fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      desc << "dir";
    } else {
      desc << "file " << read_file(p);
    }
    // Keys are paths relative to root, and std::map keeps them sorted, so two snapshots compare
    // equal regardless of traversal order.
    out[fs::relative(p, root).string()] = desc.str();
  }
  return out;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator order is unspecified; sorting makes the result deterministic.
  std::sort(names.begin(), names.end());
  return names;
}

void set_bundle_version(const fs::path& bundle, const std::string& version) {
  // Only Info.plist is rewritten; CFBundleShortVersionString carries the version.
  write_file(bundle / "Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
             "<key>CFBundleExecutable</key><string>Varlo</string>\n"
             "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n</dict></plist>\n");
}

void make_bundle(const fs::path& bundle, const std::string& version) {
  set_bundle_version(bundle, version);
  write_file(bundle / "Contents/MacOS/Varlo", "#!/bin/sh\necho new\n", 0755);
  write_file(bundle / "Contents/Resources/en.lproj/strings.txt", "hello\n", 0640);
  write_file(bundle / "Contents/Resources/b-first.txt", "b\n");
  write_file(bundle / "Contents/Resources/A-upper.txt", "A\n");
  // A 200000-byte file, so the bundle contains content well beyond a few bytes.
  write_file(bundle / "Contents/Frameworks/Core.framework/Versions/A/Core", std::string(200000, 'c'), 0755);
  // An empty directory, which only a directory entry can represent.
  fs::create_directories(bundle / "Contents/Empty");
  // All three links are relative, and launcher climbs out of Resources with "..".
  fs::create_symlink("A", bundle / "Contents/Frameworks/Core.framework/Versions/Current");
  fs::create_symlink("Versions/Current/Core", bundle / "Contents/Frameworks/Core.framework/Core");
  fs::create_symlink("../MacOS/Varlo", bundle / "Contents/Resources/launcher");
}

void make_plain_key(const fs::path& dir, const std::string& name) {
  // ASSERT_EQ returns only from this helper, so the calling test keeps running after a failure
  // here.
  const RunResult r = release({"keygen", "--out-dir", dir.string(), "--name", name, "--no-password"});
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace varlo::test
