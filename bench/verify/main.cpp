// Times verify_signature on an archive in memory beside `minisign -Vm` on the same files, and
// libsodium's raw BLAKE2b-512 throughput over the same bytes, all in one run.
//   bench_verify ARCHIVE SIGNATURE_FILE PUBLIC_KEY_FILE [ROUNDS]
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "varlo/base64.h"
#include "varlo/updater/signature.h"

// Passed to posix_spawnp so minisign runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file as raw bytes; if nothing can be read, the result is an empty string.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy so the caller's samples keep their order. With an even count it picks the upper
// middle value: four samples give index 2, the third smallest. It needs at least one value, which
// rounds >= 1 ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One `minisign -Vm` run with its output discarded; -1 when it fails.
double time_minisign(const char* archive, const char* signature, const char* key) {
  // Sends the child's stdout and stderr to /dev/null, so minisign's printing does not mix with the
  // report.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"minisign", "-Vm", archive, "-x", signature, "-p", key, nullptr};
  // The clock starts before the spawn, so the time includes process start, file reading and exit.
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  const int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn, a failed wait, death by a signal and a nonzero exit all give -1, which
  // run_peer treats as fatal.
  if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ARCHIVE SIGNATURE_FILE PUBLIC_KEY_FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  // A ROUNDS of "0" or non-numeric text makes atoi return 0, and the max turns that into one
  // round. The default of 5 applies only when the argument is absent.
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const std::string archive = read_file(argv[1]);
  // The signature and key files are handed over base64-encoded whole, while minisign below reads
  // the same files from their paths.
  const std::string signature = varlo::base64::encode(read_file(argv[2]));
  const std::string key = varlo::base64::encode(read_file(argv[3]));
  // A view over archive's bytes with no copy; archive must outlive every use of data.
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
  // Decimal megabytes, so a 50,000,000-byte archive is 50.0 MB.
  const double mb = static_cast<double>(archive.size()) / 1e6;

  std::vector<double> ours, peer, raw, after_last;
  // Returns false on failure so the loop can exit with status 1 from either call site.
  const auto run_peer = [&] {
    const double t = time_minisign(argv[1], argv[2], argv[3]);
    if (t < 0) {
      std::fprintf(stderr, "minisign -Vm failed\n");
      return false;
    }
    peer.push_back(t);
    return true;
  };
  for (int i = 0; i < rounds; ++i) {
    // Alternate the order: odd rounds run minisign first, so neither side always goes first.
    if (i % 2 == 1 && !run_peer()) return 1;
    auto start = Clock::now();
    auto ok = varlo::updater::verify_signature(data, signature, key);
    ours.push_back(seconds_since(start));
    if (!ok) {
      std::fprintf(stderr, "verify_signature failed: %s\n", ok.error().message().c_str());
      return 1;
    }

    // The download's path: the chunks go through the verifier as they arrive (16 KiB, libcurl's
    // usual write size); only what is left after the last byte is timed.
    auto verifier = varlo::updater::ReleaseVerifier::start(signature, key);
    if (!verifier) {
      std::fprintf(stderr, "ReleaseVerifier::start failed: %s\n", verifier.error().message().c_str());
      return 1;
    }
    // Chunks are 16384 bytes and the last is shorter. A 40000-byte archive goes in as 16384, 16384
    // and 7232.
    for (std::size_t at = 0; at < data.size(); at += 16384) verifier->update(data.subspan(at, std::min<std::size_t>(16384, data.size() - at)));
    start = Clock::now();
    auto finished = verifier->finish(data);
    after_last.push_back(seconds_since(start));
    if (!finished) {
      std::fprintf(stderr, "ReleaseVerifier::finish failed: %s\n", finished.error().message().c_str());
      return 1;
    }

    // 64 bytes is the BLAKE2b-512 output size; the hash is unkeyed (null key, length 0).
    std::array<unsigned char, 64> digest{};
    start = Clock::now();
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    raw.push_back(seconds_since(start));

    // On even rounds minisign runs after the in-process work.
    if (i % 2 == 0 && !run_peer()) return 1;
  }

  // Because every measurement covers the same bytes, the ratio of times r / o equals the ratio of
  // throughputs. For example, r = 0.9 s and o = 1.0 s give 0.90.
  const double o = median(ours), p = median(peer), r = median(raw);
  const double share = r / o;  // our throughput as a share of raw BLAKE2b-512
  std::printf("archive: %.1f MB, %d rounds, medians\n", mb, rounds);
  // Returns the smallest and largest sample. Each call scans the vector again.
  const auto spread = [](const std::vector<double>& v) {
    return std::pair{*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
  };
  std::printf("verify_signature (in this process, archive in memory): %.3f s (%.0f MB/s), min-max %.3f-%.3f\n", o,
              mb / o, spread(ours).first, spread(ours).second);
  // The times are in seconds, so multiplying by 1e3 prints milliseconds.
  std::printf("streaming verification, left after the last byte (prehashed): %.2f ms, min-max %.2f-%.2f (target <= 5 ms)\n",
              median(after_last) * 1e3, spread(after_last).first * 1e3, spread(after_last).second * 1e3);
  std::printf("libsodium BLAKE2b-512: %.3f s (%.0f MB/s)\n", r, mb / r);
  std::printf("verify_signature throughput / BLAKE2b-512 throughput: %.2f (target >= 0.9)\n", share);
  std::printf("minisign -Vm (whole process, archive in the page cache): %.3f s, min-max %.3f-%.3f\n", p,
              spread(peer).first, spread(peer).second);
  // A ratio below 1.0 means verify_signature took less time than the whole minisign run.
  std::printf("bench verify: ours %.3f s, minisign %.3f s, ratio %.2f (target <= 1.0)\n", o, p, o / p);
  return 0;
}
