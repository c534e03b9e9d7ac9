/*
 * Turns key material named on the command line into minisign values. load_secret_key reads a
 * secret-key file and asks for a password only when the file says it is encrypted.
 * load_public_key_base64 takes either a path or literal text and returns the base64 form of a
 * public-key file in every successful case.
 */
#include "keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "files.h"
#include "password.h"

namespace varlo::release {
namespace {

// Strips spaces, tabs, CR and LF at both ends: " RWxyz\r\n" becomes "RWxyz".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

Result<minisign::SecretKey> load_secret_key(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return fail("cannot read the secret key " + text.error().message);
  const minisign::SecretText secret_text(std::move(*text));
  auto encrypted = minisign::secret_key_file_is_encrypted(secret_text.view());
  if (!encrypted) return fail("the secret key " + path.string() + " is not a minisign secret key: " + encrypted.error().message);
  Secret password;
  if (*encrypted) {
    auto typed = read_password("Password for " + path.filename().string() + ": ", false);
    if (!typed) return fail(typed.error().message);
    password = std::move(*typed);
    // The key derivation takes seconds by design; say so rather than sit silent.
    if (::isatty(STDERR_FILENO) == 1) std::fputs("deriving the key from the password\u2026\n", stderr);
  }
  auto key = minisign::read_secret_key_file(secret_text.view(),
                                            *encrypted ? std::optional<std::string_view>(password.view()) : std::nullopt);
  if (!key) {
    // A wrong password gets its own message, kept apart from a malformed or unusable key.
    if (key.error().code == minisign::Errc::WrongPassword)
      return fail("wrong password for the secret key " + path.string());
    return fail("cannot use the secret key " + path.string() + ": " + key.error().message);
  }
  return std::move(*key);
}

Result<std::string> load_public_key_base64(std::string_view argument) {
  std::string text(trim(argument));
  struct stat st {};
  // Only a regular file counts; a folder or a missing path is then treated as key text.
  const bool is_file = !text.empty() && ::stat(text.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (is_file) {
    auto content = read_file(text);
    if (!content) return fail("cannot read the public key " + content.error().message);
    const std::string_view body = trim(*content);
    // A whole public-key file is recognised by its first line; any other file content is treated
    // as a one-line key or as base64.
    if (body.starts_with("untrusted comment:")) {
      auto key = minisign::read_public_key_file(body);
      if (!key) return fail("the public key file " + text + " cannot be read: " + key.error().message);
      // Rewritten in the canonical two-line form: comments and line ends do not matter to the check.
      return minisign::public_key_file_base64(*key);
    }
    text = std::string(body);
  }
  // The key line alone, as minisign -G prints it ("RW...").
  if (auto line = minisign::read_public_key_line(text)) return minisign::public_key_file_base64(*line);
  auto key = minisign::read_public_key_file_base64(text);
  if (!key) {
    // Not a key in base64: most likely a mistyped file name.
    const bool looks_like_path =
        text.find('/') != std::string::npos || text.ends_with(".pub") || text.ends_with(".b64");
    // A path-like argument that names nothing gets the stat error, e.g. "No such file", instead of
    // a base64 complaint.
    if (!is_file && looks_like_path && ::stat(text.c_str(), &st) != 0)
      return fail("cannot read the public key " + describe_errno(text, errno));
    return fail("the public key is neither a public-key file, nor its one-line key (RW...), nor the base64 form "
                "the application is built with (" + key.error().message + ")");
  }
  // The trimmed input is returned as given once it has decoded as a key.
  return text;
}

}  // namespace varlo::release
