// Prints the starting executable path, the bundle path derived from it, whether an update may
// replace it, and the arguments captured at start; or the error.
#include <cstdio>

#include "varlo/updater/bundle_location.h"

int main() {
  auto path = varlo::updater::starting_executable_path();
  if (!path) {
    std::printf("error %d %s\n", path.error().code.value(), path.error().message.c_str());
    return 1;
  }
  auto bundle = varlo::updater::extract_path_from_executable(*path);
  auto replaceable = varlo::updater::replaceable_bundle_path(*path);
  std::printf("ok %s\nbundle %s\nreplace %s\n", path->c_str(), bundle ? bundle->c_str() : bundle.error().message().c_str(),
              replaceable ? replaceable->c_str() : replaceable.error().message().c_str());
  std::printf("args");
  for (const auto& a : varlo::updater::start_up_arguments()) std::printf(" [%s]", a.c_str());
  std::printf("\n");
  return 0;
}
