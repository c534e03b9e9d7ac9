/*
 * Tests how an updater finds the folder to replace, given an executable path.
 * extract_path_from_executable uses a text search, replaceable_bundle_path demands a strict
 * name.app/Contents/MacOS shape, and starting_executable_path is checked as a real started process
 * reports it. The pure cases are tables of Row, checked by expect_rows, which expects either the
 * exact folder or a NoExtractPath error. The StartingPath fixture copies the probe program into a
 * canonical temporary tree, once in a plain bin folder and once inside Varlo.app. It runs the
 * probe with various argv, working directories, PATH values and symbolic links, and compares
 * everything the probe printed.
 */
#include "varlo/updater/bundle_location.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "test_process.h"
#include "test_temp_dir.h"

namespace varlo::updater {
namespace {

namespace fs = std::filesystem;

struct Row {
  const char* executable;
  const char* bundle;  // null: NoExtractPath
};

// Checks each row's answer: the bundle it names, or NoExtractPath (with `message`, when given).
template <class Find>
void expect_rows(const std::vector<Row>& rows, Find find, const char* message = nullptr) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.executable);
    auto bundle = find(row.executable);
    if (row.bundle != nullptr) {
      // ASSERT leaves expect_rows at the first wrong row, skipping the rows after it, so the
      // dereference on the next line never touches a missing value.
      ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
      EXPECT_EQ(bundle->string(), row.bundle);
    } else {
      // The streamed path is evaluated only when this assertion fails, which is when a value was
      // found that should not have been.
      ASSERT_FALSE(bundle.has_value()) << *bundle;
      EXPECT_EQ(bundle.error().kind(), ErrorKind::NoExtractPath);
      // A null message checks only the kind, which is how the replaceable_bundle_path table uses
      // it.
      if (message != nullptr) {
        EXPECT_EQ(bundle.error().message(), message);
      }
    }
  }
}

TEST(ExtractPathFromExecutable, FindsTheBundleByTextSearchOrKeepsTheDirectory) {
  // The rows fix the rule. If the executable's directory contains the text Contents/MacOS
  // anywhere, the answer is two levels above that directory; otherwise it is the directory itself.
  // For /x/Contents/MacOS-old the text matches inside MacOS-old, so going two levels up gives /x.
  // An empty result fails, and so do the root and the empty path.
  const std::vector<Row> rows = {
      {"/Applications/Varlo.app/Contents/MacOS/varlo", "/Applications/Varlo.app"},
      {"/opt/varlo/bin/varlo", "/opt/varlo/bin"},
      {"/x/Contents/MacOS-old/varlo", "/x"},
      {"/x/y/Contents/MacOS/sub/varlo", "/x/y/Contents"},  // a text search on the directory, not a path test
      {"/a/NotContents/MacOSX/varlo", "/a"},
      {"/Contents/MacOS/varlo", "/"},
      {"/varlo", "/"},
      {"/Users/Ana Lima/Vär lo.app/Contents/MacOS/varlo", "/Users/Ana Lima/Vär lo.app"},
      {"/contents/macos/varlo", "/contents/macos"},  // the search is case-sensitive
      {"/", nullptr},
      {"", nullptr},
      {"varlo", nullptr},                 // no directory to speak of
      {"Contents/MacOS/varlo", nullptr},  // the bundle would be the empty path
  };
  expect_rows(rows, [](const char* exe) { return extract_path_from_executable(exe); },
              "Failed to determine updater package extract path.");
}

// A temporary tree with copies of the probe program.
class StartingPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());  // no link on the way: the probe refuses those
    fs::create_directories(root_ / "real" / "bin");
    // The probe is copied rather than linked, so its own path has no link component for it to
    // refuse.
    fs::copy_file(LOCATION_PROBE, probe());
    fs::create_directories(root_ / "Varlo.app" / "Contents" / "MacOS");
    // The second copy sits in the name.app/Contents/MacOS layout, the only shape that
    // replaceable_bundle_path accepts.
    fs::copy_file(LOCATION_PROBE, root_ / "Varlo.app" / "Contents" / "MacOS" / "varlo");
  }

  fs::path probe() const { return root_ / "real" / "bin" / "probe"; }

  // Runs a program and returns what it printed on both its outputs.
  static std::string run(const std::vector<std::string>& argv, const test::RunOptions& options = {}) {
    // Merging stderr into stdout lets a single string compare the probe's ok and error lines in
    // the order they were printed; the exit status is never checked.
    test::RunOptions merged = options;
    merged.errors = test::ErrorStream::Merge;
    return test::run_program(argv, merged).out;
  }

  test::TempDir dir_{"varlo-location"};
  fs::path root_;
};

TEST(ReplaceableBundlePath, OnlyAnExecutableInNameAppContentsMacOsIsReplaceable) {
  // Only an absolute path whose last three folders are exactly <name>.app, Contents and MacOS,
  // followed by a file name, passes, and the answer is the .app folder. Letter case matters, and
  // the stem before .app must not be empty.
  const std::vector<Row> rows = {
      {"/Applications/Varlo.app/Contents/MacOS/varlo", "/Applications/Varlo.app"},
      {"/Users/Ana Lima/Vär lo.app/Contents/MacOS/varlo", "/Users/Ana Lima/Vär lo.app"},
      {"/usr/local/bin/varlo", nullptr},                     // outside any bundle: its folder is not the app's
      {"/opt/varlo/bin/varlo", nullptr},
      {"/x/Contents/MacOS-old/varlo", nullptr},              // text search would say /x
      {"/x/y/Contents/MacOS/sub/varlo", nullptr},
      {"/x/Varlo/Contents/MacOS/varlo", nullptr},            // the bundle folder must end in .app
      {"/x/.app/Contents/MacOS/varlo", nullptr},             // and have a name before it
      {"/x/Varlo.app/contents/macos/varlo", nullptr},
      {"/Varlo.app/Contents/MacOS/varlo", "/Varlo.app"},
      {"Varlo.app/Contents/MacOS/varlo", nullptr},           // not absolute
      {"/Applications/Varlo.app/Contents/MacOS/", nullptr},  // no executable name
      {"", nullptr},
  };
  expect_rows(rows, [](const char* exe) { return replaceable_bundle_path(exe); });
}

TEST_F(StartingPath, IsTheCanonicalPathWhenStartedWithoutLinks) {
  // The plain copy sits outside any bundle, so its replace line carries this failure message
  // instead of a path.
  const std::string no_bundle = "replace Failed to determine updater package extract path.\n";
  // However the probe is started, it must print the same canonical path and report the bin folder
  // as its bundle; only the args line, built per row, changes.
  const std::string expected = "ok " + probe().string() + "\nbundle " + (root_ / "real" / "bin").string() + "\n" +
                               no_bundle;
  struct Row {
    const char* how;
    std::vector<std::string> argv;
    test::RunOptions options;
    std::string args;
  };
  // argv is passed as written, so the args line shows argv[0] exactly as typed and keeps an empty
  // argument as [], while the ok line shows the resolved path.
  const Row rows[] = {
      {"absolute", {probe().string()}, {}, "args [" + probe().string() + "]\n"},
      {"relative to the working directory",
       {"./bin/probe", "a b", ""},
       test::RunOptions().in_dir(root_ / "real"),
       "args [./bin/probe] [a b] []\n"},
      {"with dot segments",
       {"../bin/./probe"},
       test::RunOptions().in_dir(root_ / "real" / "bin"),
       "args [../bin/./probe]\n"},
      {"found on PATH",
       {"probe", "--x"},
       test::RunOptions().with_env({{"PATH", (root_ / "real" / "bin").string()}}),
       "args [probe] [--x]\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    EXPECT_EQ(run(row.argv, row.options), expected + row.args);
  }
  const fs::path in_bundle = root_ / "Varlo.app/Contents/MacOS/varlo";
  // Inside the bundle, both the bundle line and the replace line name the .app folder.
  EXPECT_EQ(run({in_bundle.string()}), "ok " + in_bundle.string() + "\nbundle " + (root_ / "Varlo.app").string() +
                                           "\nreplace " + (root_ / "Varlo.app").string() + "\nargs [" +
                                           in_bundle.string() + "]\n");
}

TEST_F(StartingPath, IsUnavailableWhenAnyComponentIsASymbolicLinkAndTheMessageNamesIt) {
  fs::create_directory_symlink(root_ / "real" / "bin", root_ / "linked-bin");
  fs::create_directory_symlink("real", root_ / "linked-real");  // a relative link higher up
  // A link to a file, whose relative target resolves next to it in real/bin.
  fs::create_symlink("probe", root_ / "real" / "bin" / "alias");
  struct Row {
    const char* how;
    fs::path started;
    fs::path link;
  };
  const Row rows[] = {
      {"through a linked directory", root_ / "linked-bin" / "probe", root_ / "linked-bin"},
      {"through a link further up", root_ / "linked-real" / "bin" / "probe", root_ / "linked-real"},
      {"through a linked file", root_ / "real" / "bin" / "alias", root_ / "real" / "bin" / "alias"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    // EINVAL is the code the probe prints after "error". The message repeats the path as started
    // and names the link component as it appears in that path, not the link's target.
    EXPECT_EQ(run({row.started.string()}), "error " + std::to_string(EINVAL) + " the executable's path " +
                                               row.started.string() +
                                               " contains a symbolic link: " + row.link.string() + "\n");
  }
}

}  // namespace
}  // namespace varlo::updater
