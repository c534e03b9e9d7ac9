// Downloads one archive over loopback HTTPS with the updater's transfer and with curl, both as
// whole processes started afresh for every run (bench_download_once beside `curl -o /dev/null`),
// in alternating order, and prints the medians, the min-max spread and the peak memory of each.
// The verified download (transfer plus signature check) runs in every round too, as a third
// process, for its own figure.
//
// bench_download --once PATH --url URL --ca CA.pem --size BYTES --pubkey B64 --signature B64 [--runs N]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_process.h"

namespace {

using Clock = std::chrono::steady_clock;

using Run = varlo::bench::ProcessRun;
constexpr auto run = varlo::bench::run_process;

struct Series {
  std::vector<double> seconds;
  long peak_kib = 0;

  void add(const Run& r) {
    seconds.push_back(r.seconds);
    peak_kib = std::max(peak_kib, r.peak_kib);
  }
  double median() const {
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double max() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* key : {"--once", "--url", "--ca", "--size", "--pubkey", "--signature"}) {
    if (!args.count(key)) {
      std::fprintf(stderr, "bench download: missing %s\n", key);
      return 2;
    }
  }
  const std::string url = args["--url"];
  const std::string ca = args["--ca"];
  const std::size_t size = std::stoull(args["--size"]);
  const int runs = args.count("--runs") ? std::max(1, std::stoi(args["--runs"])) : 5;

  const std::vector<std::string> ours_argv = {args["--once"], "--url", url, "--ca", ca, "--size", args["--size"]};
  std::vector<std::string> verified_argv = ours_argv;
  verified_argv.insert(verified_argv.end(), {"--pubkey", args["--pubkey"], "--signature", args["--signature"]});
  const std::vector<std::string> curl_argv = {"curl", "-sS", "--fail", "--cacert", ca, "-o", "/dev/null", url};

  // Warm the server, the page cache of the archive and of both programs' libraries.
  run(curl_argv);
  run(ours_argv);

  Series ours, curl, verified;
  for (int i = 0; i < runs; ++i) {
    // Odd rounds ours first, even rounds curl first.
    if (i % 2 == 0) {
      ours.add(run(ours_argv));
      curl.add(run(curl_argv));
    } else {
      curl.add(run(curl_argv));
      ours.add(run(ours_argv));
    }
    verified.add(run(verified_argv));
    std::printf("round %d: ours %.3f s, curl %.3f s, ours with the signature check %.3f s\n", i + 1,
                ours.seconds.back(), curl.seconds.back(), verified.seconds.back());
    std::fflush(stdout);
  }

  const double mib = 1024.0 * 1024.0;
  const double archive_mib = static_cast<double>(size) / mib;
  const double rss_target_mib = 1.15 * archive_mib + 16.0;
  std::printf("archive: %.1f MiB; medians of %d runs each (min-max), whole processes from fork to exit\n", archive_mib,
              runs);
  std::printf("transfer only: ours %.3f s (%.3f-%.3f), curl -o /dev/null %.3f s (%.3f-%.3f)\n", ours.median(),
              ours.min(), ours.max(), curl.median(), curl.min(), curl.max());
  // Each round pairs one run of each side close in time: their ratios show how much of the
  // medians' difference is the rest of the machine.
  Series ratios;
  std::printf("per-round ratios:");
  for (std::size_t i = 0; i < ours.seconds.size(); ++i) {
    ratios.seconds.push_back(ours.seconds[i] / curl.seconds[i]);
    std::printf(" %.2f", ratios.seconds.back());
  }
  std::printf(" (median %.2f)\n", ratios.median());
  std::printf("download with the signature check (Update::download): ours %.3f s (%.3f-%.3f)\n", verified.median(),
              verified.min(), verified.max());
  const double ours_peak_mib = static_cast<double>(std::max(ours.peak_kib, verified.peak_kib)) / 1024.0;
  std::printf("peak RSS of the whole process: ours %.1f MiB, curl %.1f MiB; target <= %.1f MiB -> %s\n", ours_peak_mib,
              static_cast<double>(curl.peak_kib) / 1024.0, rss_target_mib,
              ours_peak_mib <= rss_target_mib ? "ok" : "MISSED");
  std::printf("bench download: ours %.3f s, curl %.3f s, ratio %.2f (target <= 1.5)\n", ours.median(), curl.median(),
              ours.median() / curl.median());
  return 0;
}
