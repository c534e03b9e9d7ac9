// The privileged replacement command: its composition, and a real permission refusal by the
// kernel handled through the administrator path.
#include "varlo/updater/elevated.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"
#include "varlo/updater/install.h"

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

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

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

TEST(ElevatedCommand, EveryQuotedWordReachesTheShellAsItself) {
  for (const auto& word : hard_words) {
    SCOPED_TRACE(word);
    EXPECT_EQ(shell_output("printf %s " + updater::quote_shell_word(word)), word);
  }
}

TEST(ElevatedCommand, ReplaceCommandAndAppleScriptAreComposedToTheLetter) {
  EXPECT_EQ(updater::compose_replace_command("/Applications/Varlo.app", "/tmp/varlo-updated-app-Ab12Cd"),
            "rm -rf '/Applications/Varlo.app' && mv -f '/tmp/varlo-updated-app-Ab12Cd' '/Applications/Varlo.app'");
  EXPECT_EQ(updater::compose_replace_command("/A/V'l \"o\".app", "/t/e\\x"),
            "rm -rf '/A/V'\\''l \"o\".app' && mv -f '/t/e\\x' '/A/V'\\''l \"o\".app'");
  EXPECT_EQ(updater::compose_applescript("rm -rf '/A/V'\\''l \"o\".app'"),
            "do shell script \"rm -rf '/A/V'\\\\''l \\\"o\\\".app'\" with administrator privileges");
  EXPECT_EQ(updater::compose_applescript(""), "do shell script \"\" with administrator privileges");
}

// --- the real permission refusal -------------------------------------------------------------

constexpr uid_t nobody = 65534;

bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// In the unprivileged child: hands the composed command to the root parent and waits for
// its verdict, as the main thread would wait for the administrator's answer.
class ParentElevated final : public updater::ElevatedRunner {
 public:
  ParentElevated(int to_parent, int from_parent) : to_parent_(to_parent), from_parent_(from_parent) {}
  varlo::Result<void> run(const std::string& command, const std::string&) override {
    std::uint64_t size = command.size();
    write_all(to_parent_, std::string(reinterpret_cast<const char*>(&size), sizeof size) + command);
    char verdict = 1;
    if (::read(from_parent_, &verdict, 1) != 1 || verdict != 0) return varlo::fail("cancelled");
    return {};
  }

 private:
  int to_parent_, from_parent_;
};

struct ChildOutcome {
  std::string command;  // empty when no privileged command was asked for
  std::string result;   // "OK" or "<errno>|<message>"
};

ChildOutcome install_as_nobody(const std::vector<std::uint8_t>& archive, const fs::path& bundle, const fs::path& tmpdir,
                               bool administrator_accepts) {
  int to_parent[2], from_parent[2], result_pipe[2];
  if (::pipe(to_parent) != 0 || ::pipe(from_parent) != 0 || ::pipe(result_pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(from_parent[1]);
    ::close(result_pipe[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ParentElevated elevated(to_parent[1], from_parent[0]);
    updater::MainThreadRunner runner = [](std::function<void()> job) {
      job();
      return true;
    };
    auto result = updater::install_inner(archive, bundle, runner, elevated);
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
  std::uint64_t size = 0;
  if (::read(to_parent[0], &size, sizeof size) == static_cast<ssize_t>(sizeof size)) {
    out.command.resize(size);
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(to_parent[0], out.command.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    char verdict = 1;
    if (administrator_accepts) {
      std::string cmd = out.command;
      char sh_path[] = "/bin/sh", dash_c[] = "-c";
      char* argv[] = {sh_path, dash_c, cmd.data(), nullptr};
      pid_t shell = 0;
      int status = 1;
      if (::posix_spawn(&shell, "/bin/sh", nullptr, nullptr, argv, environ) == 0) ::waitpid(shell, &status, 0);
      verdict = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
    }
    (void)::write(from_parent[1], &verdict, 1);
  }
  out.result = read_all(result_pipe[0]);
  ::close(to_parent[0]);
  ::close(from_parent[1]);
  ::close(result_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

TEST(ElevatedReplacement, FolderTheUserMayNotWriteGoesThroughTheAdministratorCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to an unprivileged user needs root";
  struct Row {
    std::string name;
    bool accepts;
    bool tmp_on_other_volume;  // the renames cannot work at all: only the command can move it
  };
  struct stat shm {
  }, tmp{};
  const bool have_other_volume =
      ::stat("/dev/shm", &shm) == 0 && ::stat(fs::temp_directory_path().c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev;
  std::vector<Row> rows = {{"administrator accepts", true, false}, {"administrator cancels", false, false}};
  if (have_other_volume) rows.push_back({"temporary directory on another volume", true, true});
  for (const auto& [name, accepts, other_volume] : rows) {
    SCOPED_TRACE(name);
    Scratch scratch;
    std::string shm_templ = "/dev/shm/varlo-h5-test-XXXXXX";
    const fs::path shm_dir = other_volume ? fs::path(::mkdtemp(shm_templ.data())) : fs::path();
    if (other_volume) ::chmod(shm_dir.c_str(), 0755);
    ::chmod(scratch.path().c_str(), 0755);
    // Root's folder, closed to others; both paths hold every character a shell cares about.
    const fs::path folder = scratch / "root's \"apps\" \\ $HOME `touch PWNED` ; $(touch PWNED)\nx";
    const fs::path bundle = folder / "Var'lo \"new\".app";
    const fs::path tmpdir = (other_volume ? shm_dir : scratch.path()) / "tmp it's $(touch PWNED) `x`";
    write_text(bundle / "version", "old");
    ::chmod(folder.c_str(), 0755);
    fs::create_directories(tmpdir);
    ::chmod(tmpdir.c_str(), 0777);
    const fs::path src = scratch / "src";
    write_text(src / "Varlo.app/version", "new");
    make_runnable(src / "Varlo.app");
    // A read-only folder: the unprivileged clean-up must still remove it.
    write_text(src / "Varlo.app/ro/inside", "x");
    ::chmod((src / "Varlo.app/ro").c_str(), 0555);
    auto archive = tar_czf(src, "Varlo.app");

    ChildOutcome out = install_as_nobody(archive, bundle, tmpdir, accepts);
    const std::string word = updater::quote_shell_word(bundle.native());
    std::string extract_start = updater::quote_shell_word((tmpdir / "varlo-updated-app-").native());
    extract_start.pop_back();  // the six random characters and the closing quote follow
    EXPECT_EQ(out.command.rfind("rm -rf " + word + " && mv -f " + extract_start, 0), 0u) << out.command;
    EXPECT_TRUE(out.command.ends_with("' " + word)) << out.command;
    if (accepts) {
      EXPECT_EQ(out.result, "OK");
      EXPECT_EQ(read_text(bundle / "version"), "new");
    } else {
      EXPECT_EQ(out.result, std::to_string(EACCES) + "|Failed to move the new app into place");
      EXPECT_EQ(read_text(bundle / "version"), "old");
    }
    EXPECT_EQ(listing(folder).size(), accepts ? 8u : 2u) << "only the bundle and its files";
    EXPECT_TRUE(is_empty_dir(tmpdir));
    EXPECT_EQ(shell_output("find " + shq(scratch.path()) + " -name PWNED"), "");
    EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
    if (other_volume) fs::remove_all(shm_dir);
  }
}

}  // namespace
}  // namespace varlo::test
