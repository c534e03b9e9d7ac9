// The relaunch: the test binary is copied into a bundle layout and started as the "running
// application"; restart() there starts the program the bundle names, which records its argv.
#include "varlo/updater/restart.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "varlo/log.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// When started with --varlo-record, this binary is the relaunched program: it writes its
// argv (NUL-separated) to $VARLO_RECORD_FILE and ends before any test runs.
__attribute__((constructor)) void record_when_relaunched() {
  std::vector<std::string> argv = split_nul(read_file("/proc/self/cmdline"));
  if (argv.size() < 2 || argv[1] != "--varlo-record") return;
  const char* file = std::getenv("VARLO_RECORD_FILE");
  if (file == nullptr) ::_exit(2);
  std::string all;
  for (auto& a : argv) all += a + '\0';
  write_file(std::string(file) + ".tmp", all);
  fs::rename(std::string(file) + ".tmp", file);
  ::_exit(0);
}

// The "running application": restart() with the argument list in $VARLO_RESTART_ARGS_FILE.
TEST(RestartDriver, Run) {
  const char* args_file = std::getenv("VARLO_RESTART_ARGS_FILE");
  if (args_file == nullptr) GTEST_SKIP() << "only run as the relaunching application by the tests below";
  const std::string log_file = std::getenv("VARLO_RESTART_LOG");
  varlo::log::set_sink([log_file](varlo::log::Level, std::string_view,
                                  std::string_view text) { std::ofstream(log_file, std::ios::app) << text << '\n'; },
                       varlo::log::Level::Error);
  // Returns only when nothing could be started: the reason goes to the log, for the tests.
  const std::string why = varlo::updater::restart(split_nul(read_file(args_file)));
  std::ofstream(log_file, std::ios::app) << "returned: " << why << '\n';
  ::_exit(0);
}

const std::vector<std::string> start_args = {"/was/invoked/as", "--varlo-record", "a b", "", "it's",
                                             "line\nbreak",     "--flag=x"};

const char* recorder_script =
    "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$VARLO_RECORD_FILE.tmp\" && mv \"$VARLO_RECORD_FILE.tmp\" "
    "\"$VARLO_RECORD_FILE\"\n";

std::string xml_plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "varlo-h5-restart-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  // <root>/Varlo.app/<contents>/<macos>/varlo is a copy of this test binary.
  fs::path make_bundle(const std::string& contents = "Contents", const std::string& macos = "MacOS") {
    const fs::path dir = root_ / "Varlo.app" / contents / macos;
    fs::create_directories(dir);
    fs::copy_file("/proc/self/exe", dir / "varlo");
    write_file(dir / "other", recorder_script);
    fs::permissions(dir / "other", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return dir / "varlo";
  }

  void binary_plist(const fs::path& file, const std::string& executable) {
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string cmd =
        python +
        " -c \"import plistlib,sys; open(sys.argv[1],'wb').write(plistlib.dumps("
        "{'CFBundleExecutable': sys.argv[2], 'CFBundleName': 'Varlo'}, fmt=plistlib.FMT_BINARY))\" '" +
        file.string() + "' '" + executable + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(read_file(file).substr(0, 6), "bplist");
  }

  // Starts the application at `executable`, lets it restart, and answers its exit status.
  int run_application(const fs::path& executable) {
    std::string all;
    for (auto& a : start_args) all += a + '\0';
    write_file(root_ / "args", all);
    std::vector<std::string> env_strings = {"VARLO_RESTART_ARGS_FILE=" + (root_ / "args").string(),
                                            "VARLO_RECORD_FILE=" + record().string(),
                                            "VARLO_RESTART_LOG=" + (root_ / "log").string(),
                                            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = executable.string(), filter = "--gtest_filter=RestartDriver.Run";
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
  }

  // The relaunched program is not waited for by anyone: poll for its record, with a deadline
  // far beyond any start-up time.
  std::vector<std::string> recorded_argv() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return split_nul(read_file(record()));
  }

  fs::path record() const { return root_ / "record"; }
  fs::path root_;
};

std::vector<std::string> expected_argv(const fs::path& program) {
  std::vector<std::string> out = start_args;
  out[0] = program.string();
  return out;
}

TEST_F(RestartTest, StartsTheExecutableNamedByXmlOrBinaryInfoPlistWithTheArgumentsInOrder) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary Info.plist" : "XML Info.plist");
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
    EXPECT_EQ(recorded_argv(), expected_argv(exe.parent_path() / "other"));
  }
}

TEST_F(RestartTest, StartsTheRunningExecutableWhenInfoPlistDoesNotNameOne) {
  struct Row {
    std::string name, contents, macos, plist;
  };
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
    if (!row.plist.empty()) write_file(root_ / "Varlo.app" / row.contents / "Info.plist", row.plist);
    EXPECT_EQ(run_application(exe), 0);
    EXPECT_EQ(recorded_argv(), expected_argv(exe));
  }
}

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
    write_file(exe.parent_path() / "plain", recorder_script);
    fs::permissions(exe.parent_path() / "plain", fs::perms::owner_read | fs::perms::owner_write);
    write_file(exe.parent_path() / "sub/other", recorder_script);
    fs::create_symlink("other", exe.parent_path() / "link");
    write_file(root_ / "Varlo.app/Contents/Info.plist",
               xml_plist("<dict><key>CFBundleExecutable</key><string>" + row.value + "</string></dict>"));
    EXPECT_EQ(run_application(exe), 0);
    const std::string log = read_file(root_ / "log");
    EXPECT_EQ(log.rfind("returned: CFBundleExecutable \"" + row.value + "\" in Info.plist ", 0), 0u) << log;
    EXPECT_NE(log.find(row.says), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(record()));
  }
}

TEST_F(RestartTest, ProgramThatCannotStartIsReportedAndNothingElseIsStarted) {
  const fs::path exe = make_bundle();
  write_file(exe.parent_path() / "broken", "not a program");
  fs::permissions(exe.parent_path() / "broken", fs::perms::owner_all);
  write_file(root_ / "Varlo.app/Contents/Info.plist",
             xml_plist("<dict><key>CFBundleExecutable</key><string>broken</string></dict>"));
  EXPECT_EQ(run_application(exe), 0);
  EXPECT_EQ(read_file(root_ / "log"), "failed to restart app: Exec format error\nreturned: " +
                                          (exe.parent_path() / "broken").string() + ": Exec format error\n");
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
