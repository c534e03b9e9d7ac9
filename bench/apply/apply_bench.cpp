// The whole apply: install_inner on the archive bytes in memory over an installed bundle,
// including the swap and the removal of the previous bundle. Prints the seconds taken.
// Usage: bench_apply ARCHIVE BUNDLE   (TMPDIR should lie on the bundle's file system)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "varlo/updater/install.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_apply ARCHIVE BUNDLE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(argv[1]));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  varlo::updater::MainThreadRunner runner = [](std::function<void()> job) {
    job();
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  auto result = varlo::updater::install_inner(bytes, argv[2], runner);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "bench_apply: %s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
