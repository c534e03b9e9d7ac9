// Prints the starting executable path and the bundle path derived from it, or the error.
#include <cstdio>

#include "varlo/updater/bundle_location.h"

int main() {
  auto path = varlo::updater::starting_executable_path();
  if (!path) {
    std::printf("error %d %s\n", path.error().code.value(), path.error().message.c_str());
    return 1;
  }
  auto bundle = varlo::updater::extract_path_from_executable(*path);
  std::printf("ok %s\nbundle %s\n", path->c_str(), bundle ? bundle->c_str() : bundle.error().message().c_str());
  return 0;
}
