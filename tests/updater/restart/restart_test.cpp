// The relaunch: the restart driver is copied into a bundle layout and started as the "running
// application"; restart() there starts the program the bundle names, which records its argv.
#include "varlo/updater/restart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nul_list.h"
#include "test_files.h"
#include "test_process.h"
#include "test_temp_dir.h"

namespace {

namespace fs = std::filesystem;

using varlo::test::read_file;
using varlo::test::write_file;

// These entries travel through the args file into restart(). The second entry is --varlo-record,
// so a relaunched driver copy records its argv instead of restarting again. The others carry a
// space, an empty string, a quote and a newline, and each must arrive unchanged. expected_argv
// does not expect the first entry back; it expects the started program's path in argv[0].
const std::vector<std::string> start_args = {"/was/invoked/as", "--varlo-record", "a b", "", "it's",
                                             "line\nbreak",     "--flag=x"};

// The script writes "$0" and every argument with a NUL after each, the same layout the driver's
// record mode writes. It writes to .tmp and then runs mv, so the record file only appears once it
// is complete. mv is looked up through PATH, which is why run_application passes PATH on.
const char* recorder_script =
    "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$VARLO_RECORD_FILE.tmp\" && mv \"$VARLO_RECORD_FILE.tmp\" "
    "\"$VARLO_RECORD_FILE\"\n";

// Wraps a fragment such as a <dict> in the XML property-list header and <plist> element, so each
// test only spells out the dictionary.
std::string xml_plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// Each test gets a fresh temporary directory. The bundle, args file, log and record all live under
// root_.
class RestartTest : public ::testing::Test {
 protected:

  // <root>/Varlo.app/<contents>/<macos>/varlo is a copy of the restart driver.
  fs::path make_bundle(const std::string& contents = "Contents", const std::string& macos = "MacOS") {
    // The contents and macos names vary so the tests can check that restart() only honours
    // Info.plist under exactly Contents/MacOS.
    const fs::path dir = root_ / "Varlo.app" / contents / macos;
    fs::create_directories(dir);
    // copy_file with default options fails if the target exists, so loops that reuse the fixture
    // remove Varlo.app first.
    fs::copy_file(RESTART_DRIVER, dir / "varlo");
    write_file(dir / "other", recorder_script);
    // Only the owner may execute the script, which is enough for the test process that launches
    // it.
    fs::permissions(dir / "other", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return dir / "varlo";
  }

  // Writes Info.plist in binary form through python3's plistlib, with CFBundleExecutable set to
  // executable. Any setup failure aborts the current test.
  void binary_plist(const fs::path& file, const std::string& executable) {
    // Prefers /usr/bin/python3 and otherwise leaves the lookup to PATH.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string script =
        "import plistlib,sys; open(sys.argv[1],'wb').write(plistlib.dumps("
        "{'CFBundleExecutable': sys.argv[2], 'CFBundleName': 'Varlo'}, fmt=plistlib.FMT_BINARY))";
    ASSERT_EQ(varlo::test::run_command({python, "-c", script, file.string(), executable}), 0);
    // Checks the bplist prefix, so the case really exercises a binary plist and not an XML one
    // written by mistake.
    ASSERT_EQ(read_file(file).substr(0, 6), "bplist");
  }

  // Starts the application at `executable`, lets it restart, and answers its exit status.
  int run_application(const fs::path& executable) {
    // Every entry gets a trailing NUL, matching split_nul, which returns one string per NUL. For
    // example {"a b", ""} becomes "a b\0\0" and splits back into both entries, the empty one
    // included.
    std::string all;
    for (auto& a : start_args) all += a + '\0';
    write_file(root_ / "args", all);
    const char* path = std::getenv("PATH");
    // with_only_env starts the application with just these four variables, so nothing from the
    // test's own environment leaks in.
    return varlo::test::run_program({executable.string()},
                                    varlo::test::RunOptions().with_only_env({
                                        {"VARLO_RESTART_ARGS_FILE", (root_ / "args").string()},
                                        {"VARLO_RECORD_FILE", record().string()},
                                        {"VARLO_RESTART_LOG", (root_ / "log").string()},
                                        {"PATH", path ? path : ""},
                                    }))
        .status;
  }

  // The relaunched program is not waited for by anyone: poll for its record, with a deadline
  // far beyond any start-up time.
  std::vector<std::string> recorded_argv() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The record appears by rename, so once it exists it is complete and can be read at once.
    while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return split_nul(read_file(record()));
  }

  fs::path record() const { return root_ / "record"; }
  // dir_ is declared before root_, and members are initialised in declaration order, so root_
  // copies the path of an already created directory.
  varlo::test::TempDir dir_{"varlo-restart"};
  const fs::path root_ = dir_.path();
};

// The relaunched program should see its own path as argv[0], followed by start_args from the
// second entry on, in order.
std::vector<std::string> expected_argv(const fs::path& program) {
  std::vector<std::string> out = start_args;
  out[0] = program.string();
  return out;
}

TEST_F(RestartTest, StartsTheExecutableNamedByXmlOrBinaryInfoPlistWithTheArgumentsInOrder) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary Info.plist" : "XML Info.plist");
    // Clears the previous iteration's bundle and record. The copy would otherwise fail, and a
    // stale record would satisfy recorded_argv at once.
    fs::remove_all(root_ / "Varlo.app");
    fs::remove(record());
    const fs::path exe = make_bundle();
    const fs::path plist = root_ / "Varlo.app/Contents/Info.plist";
    if (binary) {
      binary_plist(plist, "other");
    } else {
      write_file(plist, xml_plist("<dict><key>CFBundleName</key><string>Varlo</string>"
                                  "<key>CFBundleExecutable</key><string>other</string></dict>"));
    }
    EXPECT_EQ(run_application(exe), 0);
    // The plist names "other", so the recorder script in MacOS is what must have run.
    EXPECT_EQ(recorded_argv(), expected_argv(exe.parent_path() / "other"));
  }
}

// In each row restart() falls back to the running driver copy. Because argv[1] is --varlo-record,
// that copy records and ends instead of restarting again.
TEST_F(RestartTest, StartsTheRunningExecutableWhenInfoPlistDoesNotNameOne) {
  struct Row {
    std::string name, contents, macos, plist;
  };
  // The last two rows use a plist that names a real executable. They still fall back, because the
  // plist is not at Contents/Info.plist or the program is not under Contents/MacOS.
  const std::string names_other = xml_plist("<dict><key>CFBundleExecutable</key><string>other</string></dict>");
  const std::vector<Row> rows = {
      {"no Info.plist", "Contents", "MacOS", ""},
      {"unreadable Info.plist", "Contents", "MacOS", "this is not a property list"},
      {"root is not a dictionary", "Contents", "MacOS", xml_plist("<array><string>other</string></array>")},
      {"key is not a string", "Contents", "MacOS",
       xml_plist("<dict><key>CFBundleExecutable</key><integer>7</integer></dict>")},
      {"key missing", "Contents", "MacOS", xml_plist("<dict><key>CFBundleName</key><string>other</string></dict>")},
      {"MacOS-old is not MacOS", "Contents", "MacOS-old", names_other},
      {"Contents-x is not Contents", "Contents-x", "MacOS", names_other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_ / "Varlo.app");
    fs::remove(record());
    const fs::path exe = make_bundle(row.contents, row.macos);
    // An empty plist field means no Info.plist is written at all.
    if (!row.plist.empty()) write_file(root_ / "Varlo.app" / row.contents / "Info.plist", row.plist);
    EXPECT_EQ(run_application(exe), 0);
    // argv[0] must be the driver copy itself, since nothing in the bundle named another program.
    EXPECT_EQ(recorded_argv(), expected_argv(exe));
  }
}

// The first six values are refused for their shape: a slash anywhere, empty, "." or "..". The last
// four are single names whose entry is missing, lacks execute permission, is a folder, or is a
// symlink, even one pointing at an executable script.
TEST_F(RestartTest, BadCFBundleExecutableStartsNothingAndSaysWhy) {
  struct Row {
    std::string name, value, says;
  };
  const std::string single = "is not a single file name";
  const std::string no_file = "names no executable file in ";
  const std::vector<Row> rows = {
      {"leads out of the bundle", "../../../../bin/echo", single},
      {"absolute path", "/bin/echo", single},
      {"empty", "", single},
      {"a path below MacOS", "sub/other", single},
      {"dot", ".", single},
      {"dot dot", "..", single},
      {"missing file", "missing", no_file},
      {"not executable", "plain", no_file},
      {"a folder", "sub", no_file},
      {"a link to a program", "link", no_file},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_ / "Varlo.app");
    fs::remove(root_ / "log");
    const fs::path exe = make_bundle();
    // The setup gives every row its target. "plain" has no execute bits, "sub/other" sits in a
    // subfolder, and "link" is a symlink to "other".
    write_file(exe.parent_path() / "plain", recorder_script);
    fs::permissions(exe.parent_path() / "plain", fs::perms::owner_read | fs::perms::owner_write);
    write_file(exe.parent_path() / "sub/other", recorder_script);
    fs::create_symlink("other", exe.parent_path() / "link");
    write_file(root_ / "Varlo.app/Contents/Info.plist",
               xml_plist("<dict><key>CFBundleExecutable</key><string>" + row.value + "</string></dict>"));
    EXPECT_EQ(run_application(exe), 0);
    const std::string log = read_file(root_ / "log");
    // rfind with position 0 is a prefix test. The log must begin with the returned reason quoting
    // the exact CFBundleExecutable value.
    EXPECT_EQ(log.rfind("returned: CFBundleExecutable \"" + row.value + "\" in Info.plist ", 0), 0u) << log;
    EXPECT_NE(log.find(row.says), std::string::npos) << log;
    // No record means no program was started for a refused name.
    EXPECT_FALSE(fs::exists(record()));
  }
}

// "broken" is executable but not a valid program, so the exec itself fails rather than the name
// checks.
TEST_F(RestartTest, ProgramThatCannotStartIsReportedAndNothingElseIsStarted) {
  const fs::path exe = make_bundle();
  write_file(exe.parent_path() / "broken", "not a program");
  fs::permissions(exe.parent_path() / "broken", fs::perms::owner_all);
  write_file(root_ / "Varlo.app/Contents/Info.plist",
             xml_plist("<dict><key>CFBundleExecutable</key><string>broken</string></dict>"));
  EXPECT_EQ(run_application(exe), 0);
  // The log must hold exactly two lines in this order: the logged error, then the reason restart()
  // returned, naming the full path.
  EXPECT_EQ(read_file(root_ / "log"), "failed to restart app: Exec format error\nreturned: " +
                                          (exe.parent_path() / "broken").string() + ": Exec format error\n");
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
