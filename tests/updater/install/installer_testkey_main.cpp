// The installer program exactly as shipped, but trusting the test key of fixtures/ instead of
// the product's: the tests sign their archives with its secret half.
#include <string>
#include <vector>

#include "installer.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return varlo::updater::run_installer(args, INSTALLER_TEST_PUBKEY);
}
