// Downloads one archive over loopback HTTPS with the updater's transfer and with curl, several
// times each in alternation, and prints the best wall times and the peak memory of each.
//
// bench_download --url URL --ca CA.pem --size BYTES --pubkey B64 --signature B64 [--runs N]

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

#include "http_client.h"
#include "varlo/updater/updater.h"

namespace {

using Clock = std::chrono::steady_clock;
using varlo::updater::ClientBuilder;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs curl to /dev/null; returns {seconds, peak RSS in KiB}.
std::pair<double, long> run_curl(const std::string& url, const std::string& ca) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-sS", "--fail", "--cacert", ca.c_str(), "-o", "/dev/null", url.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return {elapsed, usage.ru_maxrss};
}

long self_peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  const std::string url_text = args["--url"];
  const std::string ca = args["--ca"];
  const std::size_t size = std::stoull(args["--size"]);
  const int runs = args.count("--runs") ? std::stoi(args["--runs"]) : 3;

  auto url = varlo::Url::parse(url_text);
  if (!url) {
    std::fprintf(stderr, "bad url\n");
    return 1;
  }
  varlo::updater::RequestSettings settings;
  settings.client_customizer = std::make_shared<const varlo::updater::ClientCustomizer>(
      [&](ClientBuilder& b) -> ClientBuilder& { return b.ca_file(ca); });

  run_curl(url_text, ca);  // warm the page cache and the server
  const long baseline_kib = self_peak_kib();
  double ours_best = 1e9;
  double curl_best = 1e9;
  long curl_peak_kib = 0;
  for (int i = 0; i < runs; ++i) {
    {
      const auto start = Clock::now();
      auto bytes = varlo::updater::detail::fetch_archive(*url, {}, settings, size, true, {}, {});
      const double elapsed = seconds_since(start);
      if (!bytes || bytes->size() != size) {
        std::fprintf(stderr, "our download failed: %s\n", bytes ? "wrong size" : bytes.error().message().c_str());
        return 1;
      }
      ours_best = std::min(ours_best, elapsed);
    }  // released before curl is forked, so the child does not start out holding it
    auto [curl_time, curl_kib] = run_curl(url_text, ca);
    curl_best = std::min(curl_best, curl_time);
    curl_peak_kib = std::max(curl_peak_kib, curl_kib);
  }
  const long ours_peak_kib = self_peak_kib();

  // The whole download as the update flow runs it: transfer plus signature verification.
  // Url has no empty state, so the Update is made with its address; the rest stays default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  varlo::updater::Update update{.download_url = *url};
#pragma GCC diagnostic pop
  update.request = settings;
  update.signature = args["--signature"];
  update.config.pubkey = args["--pubkey"];
  const auto start = Clock::now();
  auto verified = update.download();
  const double full = seconds_since(start);
  if (!verified) {
    std::fprintf(stderr, "verified download failed: %s\n", verified.error().message().c_str());
    return 1;
  }

  const double mib = 1024.0 * 1024.0;
  const double archive_mib = static_cast<double>(size) / mib;
  const double rss_target_mib = 1.15 * archive_mib + 16.0;
  std::printf("archive: %.1f MiB, best of %d runs each\n", archive_mib, runs);
  std::printf("transfer only (no verification): ours %.3f s, curl -o /dev/null %.3f s\n", ours_best, curl_best);
  std::printf("download with signature verification: ours %.3f s\n", full);
  std::printf("peak RSS: ours %.1f MiB (before downloading %.1f MiB), curl %.1f MiB; target <= %.1f MiB -> %s\n",
              static_cast<double>(ours_peak_kib) / 1024.0, static_cast<double>(baseline_kib) / 1024.0,
              static_cast<double>(curl_peak_kib) / 1024.0, rss_target_mib,
              static_cast<double>(ours_peak_kib) / 1024.0 <= rss_target_mib ? "ok" : "MISSED");
  std::printf("bench download: ours %.3f s, curl %.3f s, ratio %.2f (target <= 1.5)\n", ours_best, curl_best,
              ours_best / curl_best);
  return 0;
}
