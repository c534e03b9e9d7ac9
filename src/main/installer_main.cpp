// varlo-installer: the privileged step of an update, run by the administrator prompt when the
// bundle's folder is not writable. It trusts nothing it is given: it verifies the archive with
// the same compiled-in public key as the application.
#include <string>
#include <vector>

#include "installer.h"
#include "varlo/settings.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return varlo::updater::run_installer(args, varlo::settings::updater_pubkey());
}
