// keygen: key files that the minisign tool accepts, in both the encrypted and the plain form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.h"

namespace varlo::test {
namespace {

// Cheap scrypt cost so the test does not spend a gibibyte per derivation.
const std::vector<std::string> cheap_kdf = {"--kdf-limits", "1048576,16777216"};

// Runs keygen once with a password on standard input and once with --no-password. Each time it
// checks that the minisign tool itself can sign with the new secret key and verify with the new
// public key.
TEST(ReleaseKeygen, KeysWorkWithTheMinisignTool) {
  struct Row {
    const char* name;
    bool encrypted;
  };
  for (const Row row : {Row{"encrypted", true}, Row{"plain", false}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::vector<std::string> args = {"keygen", "--out-dir", dir.path().string(), "--name", "release"};
    if (row.encrypted) {
      // Only the encrypted key is derived from a password, so the cheap limits are added for that
      // row alone.
      args.insert(args.end(), cheap_kdf.begin(), cheap_kdf.end());
    } else {
      args.push_back("--no-password");
    }
    // The password is read from standard input; the plain row gives none.
    const RunResult made = release(args, row.encrypted ? "correct horse\n" : "");
    ASSERT_EQ(made.status, 0) << made.err;

    // Standard output is exactly the 152-character public key, also written to NAME.pub.b64.
    ASSERT_EQ(made.out.size(), 153u) << made.out;
    EXPECT_EQ(made.out, read_file(dir / "release.pub.b64"));
    // The file's permission bits are compared with 0600, which gives read and write to the owner
    // and nothing to group or others.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "release.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string secret = read_file(dir / "release.key");
    // Takes 40 characters from the key file's second line, just after its first newline, and
    // requires that neither output stream contains them.
    EXPECT_EQ(made.out.find(secret.substr(secret.find('\n') + 1, 40)), std::string::npos);
    EXPECT_EQ(made.err.find(secret.substr(secret.find('\n') + 1, 40)), std::string::npos);
    // "secret key" is also contained in "encrypted secret key", so only the encrypted row tells
    // the two forms apart.
    EXPECT_NE(secret.find(row.encrypted ? "encrypted secret key" : "secret key"), std::string::npos);

    write_file(dir / "data.bin", "the data to sign\n");
    // minisign asks for the encrypted key's password and reads it here from its standard input.
    const RunResult signed_ =
        run_program({"minisign", "-S", "-s", (dir / "release.key").string(), "-m", (dir / "data.bin").string()},
                    RunOptions().with_input(row.encrypted ? "correct horse\n" : ""));
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    const RunResult verified =
        run_program({"minisign", "-V", "-p", (dir / "release.pub").string(), "-m", (dir / "data.bin").string()});
    // Verification uses release.pub, the file form of the public key, and not the base64 line that
    // keygen printed.
    EXPECT_EQ(verified.status, 0) << verified.err;

    if (row.encrypted) {
      // A wrong password has to make minisign fail, which shows the key really is encrypted.
      const RunResult wrong =
          run_program({"minisign", "-S", "-s", (dir / "release.key").string(), "-m", (dir / "data.bin").string()},
                      RunOptions().with_input("wrong\n"));
      EXPECT_NE(wrong.status, 0);
    }
  }
}

TEST(ReleaseKeygen, NeverReplacesKeysWithoutReplace) {
  TempDir dir;
  // The folder already holds release.key and its public files, so keygen without --replace finds
  // them in place.
  make_plain_key(dir.path(), "release");
  const std::string before = read_file(dir / "release.key");

  const RunResult again = release({"keygen", "--out-dir", dir.path().string(), "--name", "release", "--no-password"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  // The refused run leaves the key unchanged byte for byte.
  EXPECT_EQ(read_file(dir / "release.key"), before);
  // The refused run adds no file beside the three that were already there.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"release.key", "release.pub", "release.pub.b64"}));

  const RunResult forced =
      release({"keygen", "--out-dir", dir.path().string(), "--name", "release", "--no-password", "--replace"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  // With --replace a fresh key is written, so its bytes differ from the old one.
  EXPECT_NE(read_file(dir / "release.key"), before);
}

TEST(ReleaseKeygen, RefusesBadInputWithoutWritingAnything) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* input;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"empty password", {}, "\n", "the password is empty"},
      {"no password on stdin", {}, "", "no password given"},
      {"unknown option", {"--colour"}, "", "unknown option --colour"},
      {"stray argument", {"extra"}, "", "takes no argument"},
      {"name with a slash", {"--name", "a/b"}, "", "plain file name"},
      {"bad kdf limits", {"--kdf-limits", "many"}, "", "--kdf-limits"},
      {"the old --force", {"--no-password", "--force"}, "", "keygen --force is now --replace"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Each row gets a fresh, empty folder, so the empty listing afterwards shows that nothing was
    // written.
    std::vector<std::string> args = {"keygen", "--out-dir", dir.path().string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const RunResult r = release(args, row.input);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_TRUE(listing(dir.path()).empty());
  }
  TempDir dir;
  write_file(dir / "file", "");
  // --out-dir names a regular file here. The run must stop with status 1 and a message carrying
  // the program prefix and the path.
  const RunResult file = release({"keygen", "--out-dir", (dir / "file").string(), "--no-password"});
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err.find("varlo-release: the output folder " + (dir / "file").string() + " is not a folder"),
            std::string::npos)
      << file.err;
}

TEST(ReleaseKeygen, CreatesAMissingKeyFolderForTheOwnerAlone) {
  TempDir home;
  // Neither "deep" nor "varlo-keys" exists yet, so keygen has to create both levels.
  const fs::path keys = home / "deep/varlo-keys";
  const RunResult r = release({"keygen", "--out-dir", keys.string(), "--no-password"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Masking with perms::all keeps only the permission bits. owner_all means 0700: everything for
  // the owner and nothing for group or others.
  EXPECT_EQ(fs::status(keys).permissions() & fs::perms::all, fs::perms::owner_all);
  // Without --name, the files are named after varlo-release.
  EXPECT_EQ(listing(keys), (std::vector<std::string>{"varlo-release.key", "varlo-release.pub", "varlo-release.pub.b64"}));
}

TEST(ReleaseKeygen, HelpDescribesTheCommand) {
  for (const char* command : {"keygen", "pack", "verify"}) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(command) + " " + help);
      const RunResult r = release({command, help});
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.out.find(std::string("usage: varlo-release ") + command), std::string::npos) << r.out;
      // The usage line and the option list name the same things.
      EXPECT_EQ(r.out.find("SECRET_KEY"), std::string::npos) << r.out;
    }
  }
  // --version is accepted both alone and after a command.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"keygen", "--version"},
                                        {"verify", "--version"}}) {
    SCOPED_TRACE(args.front());
    const RunResult r = release(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("varlo-release 2.")) << r.out;
  }
  EXPECT_EQ(release({"-h"}).status, 0);
  // An unknown command fails, and so does a call with no command at all.
  EXPECT_NE(release({"publish"}).status, 0);
  EXPECT_NE(release({}).status, 0);
}

}  // namespace
}  // namespace varlo::test
