/*
 * Implements the keygen command. It checks the options, the key name and the output folder,
 * refuses existing key files unless --replace is given, reads a password, and generates a minisign
 * key pair. It then writes the secret key, the public-key file and its base64 form. The three
 * files are first written as pending files and committed together in one commit_all call after
 * every write has succeeded. The function returns the process exit status, 0 on success and
 * otherwise report_failure's.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "files.h"
#include "options.h"
#include "password.h"
#include "varlo/minisign.h"

namespace varlo::release {
namespace {

constexpr const char* keygen_help = R"(usage: varlo-release keygen [--out-dir DIR] [--name NAME] [--no-password] [--replace]

Creates a minisign key pair for signing releases:
  DIR/NAME.key      the secret key (mode 0600), encrypted with a password as minisign does
  DIR/NAME.pub      the public key file (minisign -p reads it)
  DIR/NAME.pub.b64  its base64 form, the value the application is built with
and prints the base64 public key on standard output, to configure the build with
  cmake -DVARLO_UPDATER_PUBKEY=<key>

The password is read from the terminal (twice, without echo), or as the first line of
standard input when that is not a terminal.

options:
  --out-dir DIR     where to write the keys (default: the current folder); a missing folder
                    is created, readable by you alone (mode 0700)
  --name NAME       the key files' base name (default: varlo-release)
  --no-password     leave the secret key unencrypted (anyone who reads the file can sign)
  --replace         replace existing key files
  --kdf-limits OPS,BYTES
                    scrypt cost of the encrypted key (tests only: a lower cost weakens the
                    password's protection; default 33554432,1073741824 as minisign)
  --version         show the tool's version
  -h, --help        show this text
)";

// Splits at the first comma, and both halves must be whole decimal numbers with nothing left over.
// "1024,8192" gives opslimit 1024 and memlimit 8192. "1024,8192x" fails because parsing stops
// before the end, "1024" fails for lack of a comma, and a number too large for its field fails on
// the errc.
Result<minisign::KdfLimits> parse_limits(const std::string& text) {
  const auto comma = text.find(',');
  minisign::KdfLimits limits{};
  if (comma == std::string::npos) return fail("--kdf-limits needs OPS,BYTES");
  const char* end = text.data() + text.size();
  auto a = std::from_chars(text.data(), text.data() + comma, limits.opslimit);
  auto b = std::from_chars(text.data() + comma + 1, end, limits.memlimit);
  if (a.ec != std::errc{} || a.ptr != text.data() + comma || b.ec != std::errc{} || b.ptr != end)
    return fail("--kdf-limits needs OPS,BYTES as two decimal numbers");
  return limits;
}

// The key folder: used as it is when it exists, else created for the owner alone (its parents
// as usual), since it will hold the secret key.
Result<void> ensure_key_folder(const std::filesystem::path& dir) {
  struct stat st {};
  // An existing folder is used with its mode untouched; only one made here is restricted.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail("the output folder " + dir.string() + " is not a folder");
    return {};
  }
  // Errors other than "does not exist" (EACCES, for example) are reported rather than answered by
  // trying to create the folder.
  if (errno != ENOENT) return fail("the output folder " + describe_errno(dir, errno));
  std::error_code ec;
  const std::filesystem::path parent = dir.parent_path();
  // Parent folders get the usual modes; only the last component is limited to the owner.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return fail("cannot create the output folder " + parent.string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create the output folder " + describe_errno(dir, errno));
  // chmod sets exactly 0700 whatever the umask removed, and also covers a folder that appeared
  // between stat and mkdir (the EEXIST case).
  if (::chmod(dir.c_str(), 0700) != 0) return fail("cannot restrict the output folder " + describe_errno(dir, errno));
  return {};
}

}  // namespace

int run_keygen(const std::vector<std::string>& args) {
  auto parsed = ParsedArgs::parse(args, {{"out-dir", true},
                                         {"name", true},
                                         {"no-password", false},
                                         {"replace", false},
                                         {"force", false},
                                         {"kdf-limits", true},
                                         {"version", false},
                                         {"help", false}});
  if (!parsed) return report_failure(parsed.error().message);
  if (parsed->flag("help")) {
    std::fputs(keygen_help, stdout);
    return 0;
  }
  if (parsed->flag("version")) return print_tool_version();
  if (!parsed->positionals().empty())
    return report_failure("keygen takes no argument \"" + parsed->positionals().front() + "\" (see --help)");

  const std::filesystem::path dir = parsed->value("out-dir").value_or(".");
  const std::string name = parsed->value("name").value_or("varlo-release");
  // --force is accepted by the parser only so that it can be refused with a pointer to --replace.
  if (parsed->flag("force")) return report_failure("keygen --force is now --replace");
  const bool force = parsed->flag("replace");
  const bool encrypt = !parsed->flag("no-password");
  // The name must stay inside DIR: "a/b", "." and ".." are refused, so the three files are always
  // siblings in the output folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return report_failure("the key name \"" + name + "\" must be a plain file name");
  minisign::KdfLimits limits = minisign::KdfLimits::sensitive();
  if (auto text = parsed->value("kdf-limits")) {
    auto given = parse_limits(*text);
    if (!given) return report_failure(given.error().message);
    limits = *given;
  }
  // Every check that can fail, the folder and the absence of the three files included, runs before
  // the password prompt, so a maker never types a password for a run that then stops.
  if (auto made = ensure_key_folder(dir); !made) return report_failure(made.error().message);

  const auto secret_path = dir / (name + ".key");
  const auto public_path = dir / (name + ".pub");
  const auto base64_path = dir / (name + ".pub.b64");
  for (const auto& path : {secret_path, public_path, base64_path}) {
    if (auto absent = check_absent(path, force); !absent) return report_failure(absent.error().message);
  }

  Secret password;
  if (encrypt) {
    auto typed = read_password("Password for the new secret key: ", true);
    if (!typed) return report_failure(typed.error().message);
    // An empty password is refused rather than used to encrypt; the unencrypted form needs the
    // explicit --no-password.
    if (typed->empty())
      return report_failure("the password is empty; use --no-password for an unencrypted secret key");
    password = std::move(*typed);
  }

  auto pair = minisign::generate_key_pair();
  if (!pair) return report_failure("cannot create a key pair: " + pair.error().message);
  // Printed only when stderr is a terminal, so redirected output stays limited to the summary.
  if (encrypt && ::isatty(STDERR_FILENO) == 1) std::fputs("deriving the key from the password\u2026\n", stderr);
  // Without a password the secret key file is written unencrypted; the limits then have no
  // password to apply to.
  auto secret_text = minisign::write_secret_key_file(
      pair->secret_key, encrypt ? std::optional<std::string_view>(password.view()) : std::nullopt, limits);
  if (!secret_text) return report_failure("cannot encrypt the secret key: " + secret_text.error().message);
  const std::string public_text = minisign::write_public_key_file(pair->public_key);
  const std::string public_b64 = minisign::public_key_file_base64(pair->public_key);
  const std::string public_b64_line = public_b64 + "\n";

  // The secret key gets mode 0600 and the two public files 0644.
  auto secret_file = PendingFile::create(secret_path, 0600, true);
  if (!secret_file) return report_failure(secret_file.error().message);
  auto public_file = PendingFile::create(public_path, 0644);
  if (!public_file) return report_failure(public_file.error().message);
  auto base64_file = PendingFile::create(base64_path, 0644);
  if (!base64_file) return report_failure(base64_file.error().message);
  for (auto [file, text] : {std::pair{&*secret_file, secret_text->view()},
                            std::pair{&*public_file, std::string_view(public_text)},
                            std::pair{&*base64_file, std::string_view(public_b64_line)}}) {
    if (auto written = file->write(text); !written) return report_failure(written.error().message);
  }
  // Each file's replace flag is the --replace choice, which matched the earlier check_absent
  // calls.
  auto committed = commit_all({{&*secret_file, force}, {&*public_file, force}, {&*base64_file, force}});
  if (!committed) return report_failure(committed.error().message);

  // The summary goes to stderr, so standard output carries only the base64 key line and can be
  // captured directly into the cmake option.
  std::fprintf(stderr,
               "wrote %s (secret: keep it private%s), %s and %s\n"
               "key id %s; build the application with -DVARLO_UPDATER_PUBKEY=<the line below>\n",
               secret_path.c_str(), encrypt ? "" : ", NOT encrypted", public_path.c_str(), base64_path.c_str(),
               minisign::key_id_hex(pair->public_key.key_id).c_str());
  std::printf("%s\n", public_b64.c_str());
  return 0;
}

}  // namespace varlo::release
