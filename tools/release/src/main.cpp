/*
 * Sets up the locale and the interrupt cleanup, then dispatches on the first argument to keygen,
 * pack or verify, passing the remaining arguments to that command. Help and version requests are
 * answered here, and the command's return value becomes the exit status.
 */
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "interrupt.h"

namespace {

constexpr const char* usage = R"(usage: varlo-release COMMAND [options]

The maker's release tool: creates the signing key, packs and signs a release with its
manifest, and checks a published release the way the installed application will.

commands:
  keygen    create a minisign key pair (see varlo-release keygen --help)
  pack      pack, sign and describe a release (see varlo-release pack --help)
  verify    check a manifest and its archives (see varlo-release verify --help)

options:
  -h, --help  show this text
  --version   show the tool's version (keygen --version and verify --version do too)
)";

}  // namespace

int main(int argc, char** argv) {
  // Non-ASCII file names reach the archive's headers intact only under a UTF-8 character type.
  if (!std::setlocale(LC_CTYPE, "")) std::setlocale(LC_CTYPE, "C.UTF-8");
  // Installed before any command runs, so temporary files and terminal state registered by any of
  // them are covered.
  varlo::release::install_interrupt_cleanup();
  // When argc is 0, starting at argv + 1 would pass the end of the array, so the copy then starts
  // at argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    std::fputs(usage, stderr);
    // With no arguments at all, the usage goes to stderr with status 2; an explicit help request
    // prints it to stdout with status 0.
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (command == "--version") return varlo::release::print_tool_version();
  if (command == "keygen") return varlo::release::run_keygen(args);
  if (command == "pack") return varlo::release::run_pack(args);
  if (command == "verify") return varlo::release::run_verify(args);
  return varlo::release::report_failure("unknown command \"" + command + "\" (see --help)");
}
