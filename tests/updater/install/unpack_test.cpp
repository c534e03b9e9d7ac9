// Unpacking through install_inner: archives made by the real tar, and crafted ones.
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include "display_name.h"
#include "fixture.h"
#include "remove_tree.h"

namespace varlo::test {
namespace {

using updater::ErrorKind;

// Used as both group and user id when install_as drops privileges in its child.
constexpr uid_t nobody = 65534;

// name labels the trace; unprivileged makes install_as run the installation in a child that has
// become nobody.
struct Runner {
  const char* name;
  bool unprivileged;
};
const Runner as_root{"as root", false};
const Runner as_nobody{"as nobody", true};

// Installation tests that check unpacking. As root, each case runs both as root and as nobody;
// otherwise it runs once as the current user.
class UnpackTest : public InstallFixture {
 protected:
  // Runs the installation as the runner says; answers "OK" or the error's message. An
  // unprivileged run forks a child that drops to `nobody`, who then owns the bundle's folder
  // and the temporary directory.
  std::string install_as(const Runner& runner, const std::vector<std::uint8_t>& archive) {
    // As root or as the current user, the installation runs in this process.
    if (!runner.unprivileged) {
      auto result = install(archive);
      return result ? std::string("OK") : result.error().message();
    }
    ::chmod(scratch_.path().c_str(), 0755);
    // nobody must own the bundle's folder and TMPDIR to move the bundle aside and create temporary
    // folders there.
    run_ok({"chown", "-R", "nobody", apps().string(), tmp().string()});
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // The order matters: setgroups and setgid need the privilege that setuid gives up; status 3
      // shows up in the check below.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
      // The child's result can only reach the parent as text through the pipe.
      auto result = install(archive);
      const std::string text = result ? std::string("OK") : result.error().message();
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes when the child exits; the parent closed its own write
    // end above, or this read would never see it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child exits 0 whatever the installation answered; another status means dropping
    // privileges failed or the child died.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
  }

  // Puts the old bundle back, as the runner's user would have it.
  void reset_bundle(const Runner& runner) {
    // Earlier cases may leave folders without owner permissions, such as a 0000 top or
    // Contents/Locked, which remove_all could not enter otherwise.
    run_ok({"chmod", "-R", "u+rwX", apps().string()});
    fs::remove_all(bundle());
    write_file(bundle() / "version", "old");
    write_file(bundle() / "Contents/MacOS/varlo", "old binary");
    // For the unprivileged runner the fresh bundle goes back to nobody too.
    if (runner.unprivileged) run_ok({"chown", "-R", "nobody", apps().string()});
  }

  // The installing child has ended; what the relaunched program's sweep would remove: the one
  // folder holding the previous bundle.
  void drop_previous_bundle() {
    // Exactly one marked folder is expected; removing it is what lets callers then expect an empty
    // TMPDIR.
    int found = 0;
    for (const auto& e : fs::directory_iterator(tmp())) {
      if (!e.path().filename().string().starts_with("varlo-current-app-")) continue;
      fs::remove_all(e.path());
      ++found;
    }
    EXPECT_EQ(found, 1) << "the previous bundle waits in one marked folder";
  }

  static std::vector<Runner> runners() {
    // Only root can switch to nobody, so other users get a single run under their own id.
    if (::geteuid() == 0) return {as_root, as_nobody};
    return {{"as this user", false}};
  }
};

// lstat gives a symbolic link's own time, not its target's; only whole seconds are compared.
time_t mtime_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// A bundle with what real ones hold: nested folders, executables, framework links, a long
// path, a read-only folder, an empty file, a set-user-ID file.
fs::path make_source_bundle(const fs::path& parent) {
  const fs::path app = parent / "Varlo.app";
  write_file(app / "Contents/Info.plist", info_plist());
  write_file(app / "Contents/MacOS/varlo", "#!/bin/sh\necho hi\n");
  write_file(app / "Contents/Resources/empty", "");
  std::string blob;
  // 300000 bytes from a fixed formula, large enough to span many tar blocks.
  for (long i = 0; i < 300000; ++i) blob += static_cast<char>((i * 7919) % 251);
  write_file(app / "Contents/Resources/data.bin", blob);
  // A path longer than ustar's 100-byte name field, so each format must store it its own way.
  write_file(app / ("Contents/Resources/" + std::string(80, 'l') + "/" + std::string(60, 'n') + ".txt"), "long");
  write_file(app / "Contents/Frameworks/F.framework/Versions/A/F", "framework");
  // Current points at A by a relative link and F goes through Current, so reading F must reach the
  // framework file.
  fs::create_directory_symlink("A", app / "Contents/Frameworks/F.framework/Versions/Current");
  fs::create_symlink("Versions/Current/F", app / "Contents/Frameworks/F.framework/F");
  write_file(app / "Contents/RO/inside", "read-only folder");
  write_file(app / "Contents/secret", "owner only");
  write_file(app / "Contents/MacOS/helper", "setuid");
  const RunOptions in_app = RunOptions().in_dir(app);
  // && stops at the first failure and the result is dropped. find with touch -h sets every entry,
  // links included, to one fixed time for the mtime checks. RO becomes 0555 and the top 0750 only
  // after that.
  static_cast<void>(run_ok({"chmod", "755", "Contents/MacOS/varlo"}, in_app) &&
                    run_ok({"chmod", "600", "Contents/secret"}, in_app) &&
                    run_ok({"chmod", "4755", "Contents/MacOS/helper"}, in_app) &&
                    run_ok({"find", ".", "-exec", "touch", "-h", "-d", "2021-01-02 03:04:05", "{}", "+"}, in_app) &&
                    run_ok({"chmod", "555", "Contents/RO"}, in_app) && run_ok({"chmod", "750", "."}, in_app));
  return app;
}

// The same source tree is packed in gnu, pax and ustar format. Each must come back with the same
// listing, content, modes, link targets and mtimes, except that the set-user-ID bit is dropped and
// the top folder gets the time of installation.
TEST_F(UnpackTest, RealTarArchivesInstallTreeModesTimesAndLinks) {
  const fs::path src = scratch_ / "src";
  const fs::path app = make_source_bundle(src);
  // Taken before any installation; each installed bundle's own mtime must be at least this.
  const time_t before = std::time(nullptr);
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    auto archive = tar_czf(src, "Varlo.app", {"--format=" + format});
    ASSERT_FALSE(archive.empty());
    auto result = install(archive);
    ASSERT_TRUE(result) << result.error().message();

    // listing compares paths, kinds and link targets, not modes or times, which the lines below
    // check.
    EXPECT_EQ(listing(bundle()), listing(app));
    EXPECT_EQ(read_file(bundle() / "Contents/Resources/data.bin"), read_file(app / "Contents/Resources/data.bin"));
    // 0750 is what make_source_bundle gave the source's top folder.
    EXPECT_EQ(mode_of(bundle()), 0750u) << "the top entry's bits become the bundle's";
    EXPECT_EQ(mode_of(bundle() / "Contents/MacOS/varlo"), 0755u);
    EXPECT_EQ(mode_of(bundle() / "Contents/secret"), 0600u);
    EXPECT_EQ(mode_of(bundle() / "Contents/RO"), 0555u);
    // The source helper is 4755; only the set-user-ID bit is lost.
    EXPECT_EQ(mode_of(bundle() / "Contents/MacOS/helper"), 0755u) << "set-user-ID is never applied";
    EXPECT_EQ(fs::read_symlink(bundle() / "Contents/Frameworks/F.framework/F"), "Versions/Current/F");
    EXPECT_EQ(read_file(bundle() / "Contents/Frameworks/F.framework/F"), "framework");
    // Compared through lstat, so for the framework link its own time counts.
    for (const char* p :
         {"Contents/MacOS/varlo", "Contents/RO", "Contents/Resources", "Contents/Frameworks/F.framework/F"}) {
      EXPECT_EQ(mtime_of(bundle() / p), mtime_of(app / p)) << p;
    }
    EXPECT_GE(mtime_of(bundle()), before) << "touch marks the time of installation";
    // From the second format on, the previous bundle is the one the format before installed;
    // removing it leaves TMPDIR empty for the check.
    drop_previous_bundle();
    EXPECT_TRUE(is_empty_dir(tmp()));
  }
}

// Two top-level folders are packed. The installation strips the top names and merges both into the
// bundle, so B.app's sub/two lands beside A.app's files; only A.app is made runnable.
TEST_F(UnpackTest, EntriesUnderTwoTopLevelNamesAreMerged) {
  const fs::path src = scratch_ / "src";
  write_file(src / "A.app/one", "1");
  write_file(src / "B.app/sub/two", "2");
  make_runnable(src / "A.app");
  run_ok({"tar", "czf", (scratch_ / "two.tgz").string(), "-C", src.string(), "A.app", "B.app"});
  ASSERT_TRUE(install(read_bytes(scratch_ / "two.tgz")));
  EXPECT_EQ(listing(bundle()), (std::set<std::string>{"f:one", "d:sub", "f:sub/two", "d:Contents", "f:Contents/Info.plist",
                                                       "d:Contents/MacOS", "f:Contents/MacOS/varlo"}));
}

// Each crafted archive is unusual but valid; after installing, each row checks its own detail and
// the top folder's mode.
TEST_F(UnpackTest, TrickyButValidArchivesInstallExactly) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> check;
  };
  // setuid loses its bit, sticky_dir ends at 0777 without its sticky bit, and in replace_existing
  // later entries win, a file even replacing a link.
  const std::vector<Row> rows = {
      {"setuid", [](const fs::path& b) { EXPECT_EQ(mode_of(b / "tool"), 0755u); }},
      {"sticky_dir", [](const fs::path& b) { EXPECT_EQ(mode_of(b / "shared"), 0777u); }},
      {"hardlink_inside",
       [](const fs::path& b) {
         EXPECT_TRUE(fs::equivalent(b / "a.txt", b / "b.txt"));
         EXPECT_EQ(read_file(b / "b.txt"), "shared");
       }},
      {"replace_existing",
       [](const fs::path& b) {
         EXPECT_EQ(read_file(b / "f"), "second");
         EXPECT_FALSE(fs::is_symlink(b / "l"));
         EXPECT_EQ(read_file(b / "l"), "file over link");
         EXPECT_EQ(fs::read_symlink(b / "g"), "f");
       }},
      {"leading_root", [](const fs::path& b) { EXPECT_EQ(read_file(b / "inner/f.txt"), "root"); }},
      {"relative_links",
       [](const fs::path& b) {
         EXPECT_EQ(fs::read_symlink(b / "lib"), "Versions/Current/lib");
         EXPECT_EQ(read_file(b / "lib"), "lib");
       }},
      {"top_read_only", [](const fs::path&) {}},
      {"top_no_access", [](const fs::path&) {}},
      {"multi_member", [](const fs::path& b) { EXPECT_EQ(read_file(b / "Contents/MacOS/varlo"), "#!/bin/sh\n"); }},
      {"implicit_dirs",
       [](const fs::path& b) {
         // A folder only implied by a deeper entry gets 0755.
         EXPECT_EQ(mode_of(b / "x"), 0755u) << "a folder without an entry";
         EXPECT_EQ(mode_of(b / "x/y"), 0755u);
         EXPECT_EQ(read_file(b / "x/y/z.txt"), "z");
       }},
      {"dangling_link", [](const fs::path& b) { EXPECT_EQ(fs::read_symlink(b / "dangling"), "missing/../missing-too"); }},
      {"locked_folder",
       [](const fs::path& b) {
         // The locked folder keeps 0000; it is opened to 0700 just to read its file.
         EXPECT_EQ(mode_of(b / "Contents/Locked"), 0000u);
         ::chmod((b / "Contents/Locked").c_str(), 0700);
         EXPECT_EQ(read_file(b / "Contents/Locked/inside"), "locked");
       }},
      {"deep_siblings",
       [](const fs::path& b) {
         // 150 levels of d/, with a branch of 100 f/ below them; a file five levels down must sit
         // beside the deep chain.
         std::string deep;
         for (int i = 0; i < 150; ++i) deep += "d/";
         std::string branch = deep + "e/";
         for (int i = 0; i < 100; ++i) branch += "f/";
         EXPECT_EQ(read_file(b / (deep + "first")), "1");
         EXPECT_EQ(read_file(b / "d/d/d/d/d/side"), "2");
         EXPECT_EQ(read_file(b / (branch + "last")), "3");
       }},
  };
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  // craft.py runs once for all rows; archives are looked up by row name.
  auto archives = crafted(scratch_.path(), names);
  for (const auto& runner : runners()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + " " + runner.name);
      // Each run starts from an old bundle owned as the runner needs.
      reset_bundle(runner);
      const std::string result = install_as(runner, archives[row.name]);
      ASSERT_EQ(result, "OK");
      // top_read_only and top_no_access give the top folder 0555 and 0000; every other row 0755.
      const mode_t top = row.name == "top_read_only" ? 0555 : row.name == "top_no_access" ? 0000 : 0755;
      EXPECT_EQ(mode_of(bundle()), top) << "the top entry's bits, applied once in place";
      ::chmod(bundle().c_str(), 0755);  // so the checks can look inside a closed top folder
      row.check(bundle());
      drop_previous_bundle();
      EXPECT_TRUE(is_empty_dir(tmp()));
    }
  }
}

// Each crafted archive must be refused with a message holding the row's fragment, escaped and
// under 400 bytes. The bundle, TMPDIR, the outside folder and the places an escape would reach
// must all stay as they were.
TEST_F(UnpackTest, HostileArchivesAreRefusedAndNothingLeavesTheExtractionDirectory) {
  const fs::path outside = scratch_ / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0777);
  struct Row {
    std::string name;
    std::string expected;  // a part of the message
  };
  const std::string out = "its link target leads out of the extraction directory";
  const std::string no_app = "the update archive holds no runnable app: ";
  // The long_name row expects app/ plus 195 characters and an ellipsis, 199 characters in all
  // before the cut, as display_name shortens names over 200.
  const std::vector<Row> rows = {
      {"dotdot", "`app/../escape.txt`"},
      {"deep_dotdot", "`app/a/b/../../../escape.txt`"},
      {"absolute_remainder", "escape.txt`: its path is absolute"},
      {"write_through_symlink", "`app/link/escape.txt`: its path passes through a symbolic link"},
      {"symlink_absolute", "`app/link`: " + out},
      {"symlink_up", "`app/sub/link`: " + out},
      {"symlink_chain", "`app/out`: " + out},
      {"locked_chain", "`app/locked/out`: " + out},
      {"link_loop", "its link target loops"},
      {"hardlink_dotdot", "`app/hl`"},
      {"hardlink_absolute", "`app/hl`"},
      {"hardlink_to_symlink", "`app/Contents/MacOS/varlo`: its hard-link target `app/a/b/c/sh` is a symbolic link"},
      {"hardlink_missing", "`app/hl`: its hard-link target `app/not-there` does not exist"},
      {"char_device", "`app/dev`"},
      {"fifo", "`app/fifo`"},
      {"pax_path_override", "`app/../escape.txt`"},
      {"gnu_long_name_dotdot", "/../../escape.txt`"},
      {"newline_name", "`app/x\\nupdate install failed: forged\\x1b[31m/../../escape`"},
      {"long_name", "`app/" + std::string(195, 'n') + "\u2026`"},
      {"top_only", no_app + "it has no Contents folder"},
      {"no_plist", no_app + "it has no readable Contents/Info.plist"},
      {"plist_without_executable", no_app + "its Contents/Info.plist names no CFBundleExecutable"},
      {"executable_missing", no_app + "`Contents/MacOS/other` named by Contents/Info.plist is missing"},
      {"executable_not_executable", no_app + "`Contents/MacOS/varlo` named by Contents/Info.plist is not an executable"},
      {"executable_escapes", no_app + "CFBundleExecutable `../../../../bin/sh` is not a file name"},
      {"gzip_crc_flipped", "a gzip checksum does not match"},
      {"gzip_length_wrong", "the update archive is corrupt: a gzip"},
      {"gzip_stored_byte_flipped", "a gzip checksum does not match"},
      {"gzip_trailing_garbage", "data after the end of its gzip stream"},
      {"gzip_in_gzip", "holds a compressed file instead of a tar archive"},
  };
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  auto archives = crafted(scratch_.path(), names, outside);
  for (const auto& runner : runners()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + " " + runner.name);
      reset_bundle(runner);
      const auto& archive = archives[row.name];
      // An empty archive would mean craft.py failed, not the installation.
      ASSERT_FALSE(archive.empty());
      const std::string message = install_as(runner, archive);
      EXPECT_NE(message.find(row.expected), std::string::npos) << message;
      // No raw newline or escape byte may reach the message; the newline_name row shows them as \n
      // and \x1b.
      EXPECT_EQ(message.find_first_of("\n\x1b"), std::string::npos) << "names are shown escaped";
      EXPECT_LT(message.size(), 400u);
      expect_bundle_untouched();
      EXPECT_TRUE(is_empty_dir(tmp())) << "no temporary directory and no escaped file is left";
      EXPECT_TRUE(is_empty_dir(outside));
      // The places the escape names of the rows point at.
      EXPECT_FALSE(fs::exists(scratch_ / "escape.txt"));
      EXPECT_FALSE(fs::exists(scratch_ / "escape"));
      EXPECT_FALSE(fs::exists(apps() / "escape.txt"));
    }
  }
}

// None of these inputs holds a runnable app, from nothing to an archive without entries. Each
// fails as IoFailure with some message and leaves the bundle and TMPDIR as they were.
TEST_F(UnpackTest, BrokenArchivesFailWithoutTouchingTheBundle) {
  auto good = new_version_archive();
  const fs::path plain_src = scratch_ / "plain";
  write_file(plain_src / "Varlo.app/version", "plain");
  // A plain tar of the same kind of tree, never compressed.
  run_ok({"tar", "cf", (scratch_ / "plain.tar").string(), "-C", plain_src.string(), "Varlo.app"});
  std::vector<std::uint8_t> garbage = {0x1f, 0x8b, 0x08, 0x00, 'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'};
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows = {
      {"empty input", {}},
      {"a tar without gzip", read_bytes(scratch_ / "plain.tar")},
      {"truncated gzip", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"garbage after the gzip magic", garbage},
      {"an archive without entries", crafted(scratch_.path(), {"empty"})["empty"]},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    auto result = install(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::IoFailure);
    EXPECT_FALSE(result.error().message().empty());
    expect_bundle_untouched();
    EXPECT_TRUE(is_empty_dir(tmp()));
  }
}

// A tree deeper than the descriptors a process may hold: the failed installation still
// removes all of it (soft limit of 64 descriptors, 300 levels).
TEST_F(UnpackTest, DeepTreesAreRemovedUnderALowDescriptorLimit) {
  // 300 nested levels below Contents, more folders than the 64 descriptors the child below may
  // hold.
  const fs::path src = scratch_ / "src";
  std::string deep = "Varlo.app/Contents";
  for (int i = 0; i < 300; ++i) deep += "/level" + std::to_string(i);
  write_file(src / deep / "file", "deep");
  auto archive = tar_czf(src, "Varlo.app");  // no Info.plist: refused after unpacking
  ASSERT_FALSE(archive.empty());
  pid_t pid = ::fork();
  if (pid == 0) {
    // Soft and hard limit 64, set in a child so this process keeps its own. The child exits 0 only
    // for the expected refusal, 3 when the limit can't be set, otherwise 1 with the message on
    // stderr.
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    auto result = install(archive);
    if (!result && result.error().message().find("no runnable app") != std::string::npos) ::_exit(0);
    std::fprintf(stderr, "%s\n", result ? "installed" : result.error().message().c_str());
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  expect_bundle_untouched();
  EXPECT_TRUE(is_empty_dir(tmp()));

  // The removal alone, on a read-only chain.
  const fs::path tree = scratch_ / "tree";
  fs::create_directories(tree / deep);
  // Every folder from level0 down becomes unwritable; remove_tree must still delete the whole
  // chain with only 16 descriptors.
  run_ok({"chmod", "-R", "a-w", (tree / "Varlo.app/Contents/level0").string()});
  pid = ::fork();
  if (pid == 0) {
    rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    updater::detail::remove_tree(tree);
    ::_exit(0);
  }
  ::waitpid(pid, &status, 0);
  // The child's status isn't checked here; what counts is that the tree is gone.
  EXPECT_FALSE(fs::exists(tree));
}

// Controls become \n, \t, \r or \x plus two hex digits, well-formed UTF-8 is kept, and bad bytes
// and the c1 row are escaped byte by byte. Names are cut at 200 shown characters: 201 a's become
// 199 a's and an ellipsis. 198 a's plus a newline shown as \n make exactly 200 and stay whole,
// while 199 a's plus a newline would make 201 and are cut.
TEST(DisplayName, EscapesControlsAndCutsLongNames) {
  const struct {
    std::string raw, shown;
  } rows[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"a\nb", "a\\nb"},
      {"line\nbreak\ttab\rret", "line\\nbreak\\ttab\\rret"},
      {"esc\x1b[31m\x7f", "esc\\x1b[31m\\x7f"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"c1\xc2\x85", "c1\\xc2\\x85"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(199, 'a') + "\u2026"},
      {std::string(198, 'a') + "\n", std::string(198, 'a') + "\\n"},
      {std::string(199, 'a') + "\n", std::string(199, 'a') + "\u2026"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(updater::detail::display_name(row.raw), row.shown);
  }
}

}  // namespace
}  // namespace varlo::test
