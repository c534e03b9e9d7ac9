// Unpacks an archive file from memory into a fresh directory and prints the seconds taken by
// the unpacking alone: bench_unpack ARCHIVE DESTINATION
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "varlo/updater/install.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_unpack ARCHIVE DESTINATION\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::create_directories(argv[2]);
  auto start = std::chrono::steady_clock::now();
  auto result = varlo::updater::unpack_archive(bytes, argv[2]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "bench_unpack: %s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
