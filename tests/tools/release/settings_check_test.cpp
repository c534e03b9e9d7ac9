// The configure-time check of the compiled-in public key and version, run as a CMake script.
#include <gtest/gtest.h>

#include "support.h"
#include "varlo/base64.h"

namespace varlo::test {
namespace {

// Runs cmake in script mode (-P) on cmake/check_settings.cmake, passing the key and version as -D
// definitions, and returns the exit status and stderr.
RunResult check(const std::string& pubkey, const std::string& version) {
  return run_program({"cmake", "-DVARLO_UPDATER_PUBKEY=" + pubkey, "-DVARLO_VERSION=" + version, "-P",
                      std::string(VARLO_SOURCE_DIR) + "/cmake/check_settings.cmake"});
}

TEST(ReleaseSettingsCheck, RefusesAKeyThatIsNotAMinisignPublicKey) {
  TempDir dir;
  make_plain_key(dir.path(), "maker");
  const std::string pub = read_file(dir / "maker.pub");
  // Takes the second line of the .pub file, from just after the first newline up to the second
  // one: for "untrusted comment: c\nRWQ...\n" this gives "RWQ...".
  const std::string key_line = pub.substr(pub.find('\n') + 1, pub.find('\n', pub.find('\n') + 1) - pub.find('\n') - 1);
  std::string b64 = read_file(dir / "maker.pub.b64");
  // Drops the last character so this row holds the base64 text without its line end.
  b64.pop_back();
  // The same file with a key of another algorithm ("Xd" instead of "Ed").
  std::string raw = *base64::decode(key_line);
  // The first decoded byte is the algorithm tag, so changing it turns "Ed" into "Xd" while leaving
  // the length unchanged.
  raw[0] = 'X';
  const std::string other_algorithm = base64::encode("untrusted comment: x\n" + base64::encode(raw) + "\n");
  // Keeps only the first 40 decoded bytes, so the check sees a well-formed file whose key is too
  // short.
  const std::string short_key = base64::encode("untrusted comment: x\n" + base64::encode(raw.substr(0, 40)) + "\n");

  struct Row {
    const char* name;
    std::string pubkey;
    const char* reason;  // nullptr: accepted
  };
  const std::vector<Row> rows = {
      {"the key varlo-release keygen prints", b64, nullptr},
      {"the key shipped in the repository", read_file(fs::path(VARLO_SOURCE_DIR) / "keys/varlo-updater.pub.b64"), nullptr},
      {"the key line minisign -G prints", key_line,
       "it is the key line of a .pub file (what minisign -G prints), not the base64 form of the whole file"},
      {"not base64", "not a key", "it is not base64"},
      {"empty", "", "it is not base64"},
      {"one line", base64::encode("untrusted comment: x"), "it decodes to a single line"},
      {"short key", short_key, "its key holds 40 bytes instead of 42"},
      {"another algorithm", other_algorithm, "its key is not an Ed25519 (\"Ed\") minisign key"},
  };
  // Each row is taken by value so its trailing newlines can be stripped without touching the
  // table.
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    while (!row.pubkey.empty() && row.pubkey.back() == '\n') row.pubkey.pop_back();
    // "1.2.1" is a valid version, so only the key decides the outcome.
    const RunResult r = check(row.pubkey, "1.2.1");
    if (!row.reason) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_NE(r.status, 0);
    // CMake wraps long messages; compare with the line breaks folded.
    std::string err;
    // Each run of spaces and newlines collapses to one space and leading ones are dropped: "key:\n
    // it is" becomes "key: it is".
    for (char c : r.err) {
      if (c == '\n' || c == ' ') {
        if (!err.empty() && err.back() != ' ') err += ' ';
      } else {
        err += c;
      }
    }
    EXPECT_NE(err.find(std::string("VARLO_UPDATER_PUBKEY does not decode to a minisign Ed25519 public key: ") +
                       row.reason),
              std::string::npos)
        << r.err;
    // Every refusal must also show the cmake command line to rerun with the right value.
    EXPECT_NE(err.find("cmake -DVARLO_UPDATER_PUBKEY=<that line>"), std::string::npos) << r.err;
  }
}

TEST(ReleaseSettingsCheck, RefusesAVersionThatIsNotSemVer) {
  std::string key = read_file(fs::path(VARLO_SOURCE_DIR) / "keys/varlo-updater.pub.b64");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  // The accepted versions include pre-release and build-metadata suffixes, a zero version and
  // multi-digit parts.
  for (const char* good : {"1.2.1", "0.0.0", "10.20.30", "1.4.0-beta.1", "1.0.0-0A.is.legal", "1.4.0+build.5",
                           "1.4.0-rc.1+20261216"}) {
    SCOPED_TRACE(good);
    const RunResult r = check(key, good);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The refused versions cover a "v" prefix, two or four parts, a leading zero in a numeric part
  // or numeric pre-release identifier, an empty pre-release or build suffix, and an empty string.
  for (const char* bad : {"v1.2.1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", ""}) {
    SCOPED_TRACE(bad);
    const RunResult r = check(key, bad);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(std::string("VARLO_VERSION \"") + bad + "\" is not a SemVer version"), std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace varlo::test
