// The privileged replacement command: its composition, and a real permission refusal by the
// kernel handled through the administrator path.
#include "varlo/updater/elevated.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support.h"
#include "varlo/updater/install.h"

// The test's own environment, handed to the installer that the root parent spawns in
// install_as_nobody; the child's later change of TMPDIR happens after fork and does not reach it.
extern char** environ;

namespace varlo::test {
namespace {

// Hard words for a shell: every character that means something to it.
const std::vector<std::string> hard_words = {
    "plain",
    "it's",
    "a\"b",
    "back\\slash",
    "$HOME",
    "`id`",
    "a;b",
    "a b",
    "line\nbreak",
    "'",
    "''",
    "",
    "$(touch PWNED) it's \"all\" \\ `x` ; y\nz",
};

// What a command line printed when /bin/sh ran it: the quoting under test meets a real shell.
std::string shell_output(const std::string& command) { return run_program({"/bin/sh", "-c", command}).out; }

// Each row pairs a word with its expected quoting: the word is wrapped in single quotes and each '
// inside becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s', and the empty
// word becomes '' so that it still counts as one argument.
TEST(ElevatedCommand, QuotingFollowsTheSingleQuoteRule) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain", "'plain'"},   {"it's", "'it'\\''s'"}, {"a\"b", "'a\"b'"}, {"a\\b", "'a\\b'"}, {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},     {"a;b", "'a;b'"},       {"a b", "'a b'"},   {"a\nb", "'a\nb'"}, {"", "''"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& [word, expected] : rows) {
    SCOPED_TRACE(word);
    EXPECT_EQ(updater::quote_shell_word(word), expected);
  }
}

// A round trip through /bin/sh: printf %s adds no newline, so the output equals the word only if
// the quoting kept every character, including the embedded newline and the empty word.
TEST(ElevatedCommand, EveryQuotedWordReachesTheShellAsItself) {
  for (const auto& word : hard_words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(shell_output("printf %s " + updater::quote_shell_word(word)), word);
  }
}

// Checks all three forms of one command: the plain argument list, the shell line with every word
// quoted (the "--" as well), and the AppleScript that wraps the shell line.
TEST(ElevatedCommand, InstallerCommandAndAppleScriptAreComposedToTheLetter) {
  const auto plain = updater::compose_elevated_install("/Applications/Varlo.app/Contents/Helpers/varlo-installer",
                                                       "/tmp/varlo-elevated-7-Ab12Cd/update.tar.gz",
                                                       "/tmp/varlo-elevated-7-Ab12Cd/update.tar.gz.sig",
                                                       "/Applications/Varlo.app");
  EXPECT_EQ(plain.arguments,
            (std::vector<std::string>{"/Applications/Varlo.app/Contents/Helpers/varlo-installer", "--",
                                      "/tmp/varlo-elevated-7-Ab12Cd/update.tar.gz",
                                      "/tmp/varlo-elevated-7-Ab12Cd/update.tar.gz.sig", "/Applications/Varlo.app"}));
  EXPECT_EQ(plain.shell_command,
            "'/Applications/Varlo.app/Contents/Helpers/varlo-installer' '--' "
            "'/tmp/varlo-elevated-7-Ab12Cd/update.tar.gz' '/tmp/varlo-elevated-7-Ab12Cd/update.tar.gz.sig' "
            "'/Applications/Varlo.app'");
  // The hard case puts a single quote, double quotes and a backslash into the paths.
  const auto hard = updater::compose_elevated_install("/A/V'l \"o\".app/i", "/-t/a", "/t/e\\x", "/A/V'l \"o\".app");
  EXPECT_EQ(hard.shell_command, "'/A/V'\\''l \"o\".app/i' '--' '/-t/a' '/t/e\\x' '/A/V'\\''l \"o\".app'");
  EXPECT_EQ(hard.applescript,
            "do shell script \"'/A/V'\\\\''l \\\"o\\\".app/i' '--' '/-t/a' '/t/e\\\\x' '/A/V'\\\\''l \\\"o\\\".app'\" "
            "with administrator privileges");
  EXPECT_EQ(updater::compose_applescript(""), "do shell script \"\" with administrator privileges");
#if !defined(__APPLE__)
  // Off macOS the elevated argv is pkexec followed by the installer's arguments unchanged.
  std::vector<std::string> pkexec = {"/usr/bin/pkexec"};
  pkexec.insert(pkexec.end(), hard.arguments.begin(), hard.arguments.end());
  EXPECT_EQ(updater::platform_elevated_argv(hard), pkexec);
#endif
  // The shell line gives the program exactly the same words.
  std::vector<std::string> words;
  for (const auto& w : hard.arguments) words.push_back(w);
  // set -- replaces the positional parameters with the words the shell parses from the line, and
  // printf prints each on its own line; the output matches only if the shell splits the line into
  // exactly hard.arguments.
  std::string printed = shell_output("set -- " + hard.shell_command + "; printf '%s\\n' \"$@\"");
  std::string expected;
  for (const auto& w : words) expected += w + "\n";
  EXPECT_EQ(printed, expected);
}

// --- the real permission refusal -------------------------------------------------------------

constexpr uid_t nobody = 65534;

// Loops over partial writes until the whole string is out; an error or a zero-byte write returns
// false with the rest unwritten.
bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until end of file or error, so it returns only once every holder of the pipe's write end
// has closed it.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Frames each word as its length in 8 bytes of host byte order, then its bytes; "--" packs as 8
// bytes holding 2 followed by "--". The root parent reads the same framing back with read_exact.
std::string pack(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    std::uint64_t size = w.size();
    out += std::string(reinterpret_cast<const char*>(&size), sizeof size) + w;
  }
  return out;
}

// In the unprivileged child: hands the installer's arguments to the root parent and waits for
// its verdict, as the installing thread waits for the administrator prompt.
class ParentElevated final : public updater::ElevatedRunner {
 public:
  ParentElevated(int to_parent, int from_parent) : to_parent_(to_parent), from_parent_(from_parent) {}
  // Sends the word count, then the packed words, then blocks for one verdict byte; only a byte of
  // 0 is success, and a closed pipe or any other byte gives "cancelled".
  varlo::Result<void> run(const updater::ElevatedCommand& command) override {
    std::uint64_t count = command.arguments.size();
    write_all(to_parent_, std::string(reinterpret_cast<const char*>(&count), sizeof count) + pack(command.arguments));
    char verdict = 1;
    if (::read(from_parent_, &verdict, 1) != 1 || verdict != 0) return varlo::fail("cancelled");
    return {};
  }

 private:
  int to_parent_, from_parent_;
};

struct ChildOutcome {
  std::vector<std::string> arguments;  // empty when no privileged step was asked for
  std::string result;                  // "OK" or "<errno>|<message>"
  std::string installer_error;         // what the installer wrote on standard error
};

// Unlike read_all, stops after exactly size bytes and returns false if the pipe ends or fails
// first, so a cut-off message is never taken as whole.
bool read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the administrator does once the prompt is open: nothing (cancel), or run the installer.
// `meanwhile` runs first, standing for whatever the user does while the prompt is open.
struct Admin {
  bool accepts;
  std::function<void(const std::vector<std::string>&)> meanwhile;
};

// Forks a child that drops to nobody and runs install_inner with ParentElevated; the parent, still
// root, plays the administrator: it reads the requested arguments, runs admin.meanwhile, runs the
// installer if accepted, and answers with a verdict byte.
ChildOutcome install_as_nobody(const std::vector<std::uint8_t>& archive, const std::string& signature,
                               const fs::path& bundle, const fs::path& tmpdir, const Admin& admin) {
  int to_parent[2], from_parent[2], result_pipe[2];
  // A failed pipe gives an empty outcome, which the caller's check for five arguments then
  // rejects.
  if (::pipe(to_parent) != 0 || ::pipe(from_parent) != 0 || ::pipe(result_pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(from_parent[1]);
    ::close(result_pipe[0]);
    // setgroups and setgid must come before setuid, since after setuid the process can no longer
    // change its groups; exit code 3 makes the parent's status check fail.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ParentElevated elevated(to_parent[1], from_parent[0]);
    // This runner returns false without calling the function it is given.
    updater::MainThreadRunner runner = [](std::function<void()>) { return false; };
    // After this returns the child closes its write end of to_parent; if no privileged step was
    // asked for, that close is what ends the parent's wait for a count.
    auto result = updater::install_inner(updater::SignedArchive{archive, signature}, bundle, runner, elevated);
    ::close(to_parent[1]);
    write_all(result_pipe[1], result
                                  ? std::string("OK")
                                  : std::to_string(result.error().io_code().value()) + "|" + result.error().message());
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(from_parent[0]);
  ::close(result_pipe[1]);

  ChildOutcome out;
  std::uint64_t count = 0;
  // A count arrives only when the child asked for the privileged step; otherwise this read meets
  // end of file and no verdict is sent.
  if (read_exact(to_parent[0], &count, sizeof count)) {
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t size = 0;
      if (!read_exact(to_parent[0], &size, sizeof size)) break;
      std::string word(size, '\0');
      if (!read_exact(to_parent[0], word.data(), size)) break;
      out.arguments.push_back(word);
    }
    // The verdict stays 1, a refusal, when the administrator declines, the request is not the
    // expected five words, or the installer cannot be spawned or fails.
    char verdict = 1;
    if (admin.meanwhile) admin.meanwhile(out.arguments);
    // The request is honoured only if its first word is the installer inside the target bundle.
    if (admin.accepts && out.arguments.size() == 5 && out.arguments[0] == updater::installer_in_bundle(bundle)) {
      // The installer of the bundle, as built with the test key.
      std::vector<std::string> args = out.arguments;
      // Only the program is swapped for TEST_INSTALLER; the other four words go through as the
      // child asked.
      args[0] = TEST_INSTALLER;
      std::vector<char*> argv;
      // argv points into the buffers of args, which therefore must outlive the spawn.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int err_pipe[2];
      if (::pipe(err_pipe) == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        pid_t installer = 0;
        int status = 1;
        // On success the parent closes its own write end before reading, because read_all waits
        // for every writer to close; the installer's copy closes when it exits.
        if (::posix_spawn(&installer, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
          ::close(err_pipe[1]);
          out.installer_error = read_all(err_pipe[0]);
          ::waitpid(installer, &status, 0);
        } else {
          ::close(err_pipe[1]);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(err_pipe[0]);
        // status starts at 1, which is not a normal exit with code 0, so a failed spawn also
        // refuses.
        verdict = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
      }
    }
    (void)::write(from_parent[1], &verdict, 1);
  }
  // Read only after the verdict is sent: the child writes its result after install_inner returns,
  // which waits on that verdict, so reading earlier would deadlock.
  out.result = read_all(result_pipe[0]);
  ::close(to_parent[0]);
  ::close(from_parent[1]);
  ::close(result_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of 3 here means the child could not drop to nobody.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// The release signature as a manifest carries it: base64 of the minisign signature file made
// with the test key the test installer trusts.
std::string sign(const fs::path& dir, const std::vector<std::uint8_t>& archive) {
  // The archive is written to a file only for signing; both files are removed again so that they
  // are not left in the scratch directory.
  const fs::path file = dir / "signed.tar.gz";
  { std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(archive.data()), archive.size()); }
  const fs::path fixtures = fs::path(VARLO_SOURCE_DIR) / "tests/updater/install/fixtures";
  const auto key = MinisignKey::from_files(fixtures / "installer-test.pub", fixtures / "installer-test.key");
  const std::string text = key.sign(file, dir / "signed.sig");
  fs::remove(file);
  fs::remove(dir / "signed.sig");
  return base64_of(text);
}

// The write runs in a child as nobody, so it succeeds only where the unprivileged user may write;
// its exit status is not checked.
void overwrite_as_nobody(const fs::path& file, const std::string& text) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The bundle's folder belongs to root and is closed to nobody, so the unprivileged move fails and
// install_inner must go through the elevated runner.
TEST(ElevatedReplacement, FolderTheUserMayNotWriteGoesThroughTheInstallerWhichChecksEverythingAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to an unprivileged user needs root";
  struct Row {
    std::string name;
    Admin admin;
    bool installs;
    std::string installer_says;  // a part of its error line, when it refuses
    bool tmp_on_other_volume = false;
  };
  struct stat shm {
  }, tmp{};
  // Another volume means /dev/shm and the temporary directory report different devices.
  const bool have_other_volume =
      ::stat("/dev/shm", &shm) == 0 && ::stat(fs::temp_directory_path().c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev;
  // Word 2 of the request is the archive path: installer, "--", archive, signature, bundle.
  const auto tamper_archive = [](const std::vector<std::string>& args) {
    overwrite_as_nobody(args.at(2), "the user's own archive");
  };
  // Replaces the archive with a symbolic link, as nobody, while the prompt is open.
  const auto link_archive = [](const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
      ::unlink(args.at(2).c_str());
      ::_exit(::symlink("/etc/hostname", args.at(2).c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  std::vector<Row> rows = {
      {"administrator accepts", {true, nullptr}, true, ""},
      {"administrator cancels", {false, nullptr}, false, ""},
      {"user rewrites the archive while the prompt is open", {true, tamper_archive}, false, "signature"},
      {"user puts a link in the archive's place", {true, link_archive}, false, "update.tar.gz"},
  };
  // This row is added only when a second volume exists.
  if (have_other_volume) rows.push_back({"temporary directory on another volume", {true, nullptr}, true, "", true});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir scratch;
    std::optional<TempDir> shm;
    if (row.tmp_on_other_volume) shm.emplace("varlo-h5-test", "/dev/shm");
    const fs::path shm_dir = shm ? shm->path() : fs::path();
    // Opened to 0755 so that nobody can reach the temporary directory inside it.
    if (row.tmp_on_other_volume) ::chmod(shm_dir.c_str(), 0755);
    ::chmod(scratch.path().c_str(), 0755);
    // Root's folder, closed to others; both paths hold every character a shell cares about.
    const fs::path folder = scratch / "root's \"apps\" \\ $HOME `touch PWNED` ; $(touch PWNED)\nx";
    const fs::path bundle = folder / "Var'lo \"new\".app";
    const fs::path tmpdir = (row.tmp_on_other_volume ? shm_dir : scratch.path()) / "-tmp it's $(touch PWNED) `x`";
    write_file(bundle / "version", "old");
    ::chmod(folder.c_str(), 0755);
    // The next line makes this directory writable by everyone, so that the child, as nobody, can
    // create its temporary files here, while the folder stays at 0755.
    fs::create_directories(tmpdir);
    ::chmod(tmpdir.c_str(), 0777);
    const fs::path src = scratch / "src";
    write_file(src / "Varlo.app/version", "new");
    write_file(src / "Varlo.app/Contents/MacOS/varlo", "new binary");
    make_runnable(src / "Varlo.app");
    // A read-only folder: the unprivileged clean-up must still remove its own copy.
    write_file(src / "Varlo.app/ro/inside", "x");
    ::chmod((src / "Varlo.app/ro").c_str(), 0555);
    auto archive = tar_czf(src, "Varlo.app");
    const std::string signature = sign(scratch.path(), archive);
    ASSERT_FALSE(signature.empty());

    ChildOutcome out = install_as_nobody(archive, signature, bundle, tmpdir, row.admin);
    // Every row, the cancelled one included, must request the privileged step with exactly these
    // words.
    ASSERT_EQ(out.arguments.size(), 5u);
    EXPECT_EQ(out.arguments[0], updater::installer_in_bundle(bundle).string());
    EXPECT_EQ(out.arguments[1], "--");
    EXPECT_EQ(out.arguments[4], bundle.string());
    if (row.installs) {
      EXPECT_EQ(out.result, "OK");
      EXPECT_EQ(read_file(bundle / "version"), "new");
      EXPECT_EQ(read_file(bundle / "Contents/MacOS/varlo"), "new binary");
      struct stat st {};
      ASSERT_EQ(::lstat((bundle / "Contents/MacOS/varlo").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << "the old bundle's owner";
      EXPECT_EQ(listing(folder).size(), 8u) << "only the bundle and its files";
    } else {
      // Every refusal, whether the administrator cancelled or the installer refused, reaches the
      // child as EACCES with this message.
      EXPECT_EQ(out.result, std::to_string(EACCES) + "|Failed to move the new app into place");
      EXPECT_EQ(read_file(bundle / "version"), "old");
      EXPECT_EQ(listing(folder).size(), 2u) << "only the old bundle and its file";
    }
    if (!row.installer_says.empty()) {
      EXPECT_NE(out.installer_error.find(row.installer_says), std::string::npos) << out.installer_error;
    }
    // The temporary directory must end empty on success and on failure, including the read-only ro
    // folder from the archive.
    EXPECT_TRUE(is_empty_dir(tmpdir));
    // No file named PWNED under scratch or in the working directory shows that none of the shell
    // words in the paths was executed.
    EXPECT_EQ(run_program({"find", scratch.path().string(), "-name", "PWNED"}).out, "");
    EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
  }
}

}  // namespace
}  // namespace varlo::test
