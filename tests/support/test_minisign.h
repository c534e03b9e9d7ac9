#pragma once

// A key pair made by the real minisign tool, without a password, and signatures made with it.
// Failures throw std::runtime_error (gtest reports them as a failed test).

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"
#include "test_process.h"

namespace varlo::test {

class MinisignKey {
 public:
  // A new key pair in DIR/NAME.pub and DIR/NAME.key.
  static MinisignKey generate(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key(dir / (name + ".pub"), dir / (name + ".key"));
    must_run({"minisign", "-G", "-W", "-p", key.public_file_.string(), "-s", key.secret_file_.string()});
    return key;
  }
  // A key pair that is already there (its secret key without a password).
  static MinisignKey from_files(const std::filesystem::path& public_file, const std::filesystem::path& secret_file) {
    return MinisignKey(public_file, secret_file);
  }

  [[nodiscard]] const std::filesystem::path& public_file() const { return public_file_; }
  [[nodiscard]] const std::filesystem::path& secret_file() const { return secret_file_; }
  // The public-key file's text.
  [[nodiscard]] std::string public_key() const { return read_file(public_file_); }

  // Signs `file` into `signature` (prehashed, or legacy when asked) with this trusted comment,
  // or minisign's own without one; returns the signature file's text.
  std::string sign(const std::filesystem::path& file, const std::filesystem::path& signature,
                   const std::optional<std::string>& trusted_comment = std::nullopt, bool legacy = false) const {
    std::vector<std::string> argv = {"minisign", "-S",          "-s", secret_file_.string(),
                                     "-m",       file.string(), "-x", signature.string()};
    if (legacy) argv.push_back("-l");
    if (trusted_comment) argv.insert(argv.end(), {"-t", *trusted_comment});
    must_run(argv);
    return read_file(signature);
  }

 private:
  MinisignKey(std::filesystem::path public_file, std::filesystem::path secret_file)
      : public_file_(std::move(public_file)), secret_file_(std::move(secret_file)) {}

  static void must_run(const std::vector<std::string>& argv) {
    const RunResult r = run_program(argv);
    if (r.status != 0) throw std::runtime_error("minisign failed (" + std::to_string(r.status) + "): " + r.err);
  }

  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
};

}  // namespace varlo::test
