// Unpacks an archive file from memory into a fresh directory and prints the seconds taken by
// the unpacking alone: bench_unpack ARCHIVE DESTINATION
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "varlo/updater/install.h"

// Reads the whole archive file into memory and creates the destination with any missing parents,
// both before the clock starts, so only the unpack_archive call is timed. Wall-clock time comes
// from steady_clock, and user and system CPU come from the differences between getrusage snapshots
// taken around the same call. The breakdown goes to stderr and the bare seconds to stdout, so a
// caller can read stdout alone. A wrong argument count exits 2 and a failed unpack exits 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_unpack ARCHIVE DESTINATION\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(argv[1]));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::create_directories(argv[2]);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  auto result = varlo::updater::unpack_archive(bytes, argv[2]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "bench_unpack: %s\n", result.error().message().c_str());
    return 1;
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const timeval& a, const timeval& b) {
    return double(b.tv_sec - a.tv_sec) + double(b.tv_usec - a.tv_usec) / 1e6;
  };
  std::fprintf(stderr, "bench_unpack: %.3f s (user %.2f s, system %.2f s)\n", seconds,
               cpu(before.ru_utime, after.ru_utime), cpu(before.ru_stime, after.ru_stime));
  std::printf("%.3f\n", seconds);
  return 0;
}
