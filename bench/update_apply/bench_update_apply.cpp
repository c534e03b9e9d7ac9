// The whole apply of an update, from the user's OK to the moment the new version would be
// started: Update::download (loopback HTTPS into memory, signature check) then
// Update::install_inner over an installed old bundle. Beside it, the same work done by the
// usual tools on the same files: curl -o FILE, minisign -Vm, bsdtar -xzf into a temporary
// directory on the same file system, mv of the old bundle aside, mv of the new one and sync.
// Both sides are timed as whole processes: ours in a forked child of this program (from the
// fork to the end of the wait), the peer's tools each as its own process; the order alternates.
// Ours leaves the previous bundle in its marked temporary folder for the relaunched program's
// background sweep; that removal is timed apart, off the clock, as is the peer's rm -rf of the old
// bundle it moved aside.
//
// bench_update_apply --url URL --ca CA.pem --pubkey KEY.pub --signature ARCHIVE.minisig
//                    --old OLD_BUNDLE --expect NEW_BUNDLE --apps APPLICATIONS_DIR
//                    --scratch DIR [--rounds N]
//
// Before every timed run the Applications folder gets a fresh copy of OLD_BUNDLE (untimed);
// after it the installed tree must match NEW_BUNDLE in names, sizes and modes, and its
// Info.plist must be the new one. Both sides run with TMPDIR set to --scratch, which must lie
// on the Applications folder's file system.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "durable.h"
#include "varlo/updater/install.h"
#include "varlo/updater/signature.h"
#include "varlo/updater/updater.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench update_apply: %s\n", message.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string base64(const std::string& data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

using ChildRun = varlo::bench::ProcessRun;
constexpr auto run = varlo::bench::run_process;

void sync_file_system(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

// Path (relative) -> "type size mode" of every entry below root.
std::map<std::string, std::string> tree_listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) die("cannot stat " + it->path().string());
    std::string kind = S_ISDIR(st.st_mode) ? "d" : S_ISREG(st.st_mode) ? "f" : "o";
    std::string size = S_ISREG(st.st_mode) ? std::to_string(st.st_size) : "-";
    out[fs::relative(it->path(), root).string()] = kind + " " + size + " " + std::to_string(st.st_mode & 07777);
  }
  if (ec) die("cannot list " + root.string() + ": " + ec.message());
  return out;
}

struct Options {
  std::string url;
  fs::path ca, pubkey, signature, old_bundle, expect, apps, scratch;
  int rounds = 5;
};

Options parse(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto need = [&](const char* key) {
    auto it = args.find(key);
    if (it == args.end()) die(std::string("missing ") + key);
    return it->second;
  };
  Options o;
  o.url = need("--url");
  o.ca = need("--ca");
  o.pubkey = need("--pubkey");
  o.signature = need("--signature");
  o.old_bundle = need("--old");
  o.expect = need("--expect");
  o.apps = need("--apps");
  o.scratch = need("--scratch");
  if (args.count("--rounds")) o.rounds = std::max(1, std::atoi(args["--rounds"].c_str()));
  return o;
}

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)), bundle_(o_.apps / o_.old_bundle.filename()) {
    expected_ = tree_listing(o_.expect);
    auto url = varlo::Url::parse(o_.url);
    if (!url) die("bad url " + o_.url);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    update_ = std::make_unique<varlo::updater::Update>(varlo::updater::Update{.download_url = *url});
#pragma GCC diagnostic pop
    update_->current_version = "1.2.1";
    update_->version = "1.3.0";
    update_->signature = base64(read_file(o_.signature));
    update_->config.pubkey = base64(read_file(o_.pubkey));
    update_->extract_path = bundle_;
    const fs::path ca = o_.ca;
    update_->request.client_customizer = std::make_shared<const varlo::updater::ClientCustomizer>(
        [ca](varlo::updater::ClientBuilder& b) -> varlo::updater::ClientBuilder& { return b.ca_file(ca); });

    // minisign -P takes the key line of the public-key file.
    std::istringstream lines(read_file(o_.pubkey));
    std::getline(lines, peer_key_);
    std::getline(lines, peer_key_);
  }

  // The Applications folder holds a fresh old bundle, written out to disk, before each run.
  void reset() {
    std::error_code ec;
    fs::remove_all(bundle_, ec);
    run({"cp", "-a", o_.old_bundle.string(), bundle_.string()});
    sync_file_system(o_.apps);
  }

  // The previous bundle a finished installation of process `owner` left for the next start's
  // sweep (none for the peer) is removed here; answers the seconds that removal took.
  double check_installed(const char* who, pid_t owner = 0) {
    const fs::path plist = fs::path("Contents") / "Info.plist";
    if (tree_listing(bundle_) != expected_ || read_file(bundle_ / plist) != read_file(o_.expect / plist)) {
      die(std::string(who) + ": the installed bundle is not the new one");
    }
    const std::string aside = "varlo-current-app-" + std::to_string(owner) + "-";
    double removal = 0;
    for (const auto& entry : fs::directory_iterator(o_.scratch)) {
      if (owner != 0 && entry.path().filename().string().starts_with(aside) && removal == 0) {
        removal = run({"rm", "-rf", entry.path().string()}).seconds;
        continue;
      }
      die(std::string(who) + ": left behind " + entry.path().string());
    }
    if (owner != 0 && removal == 0) die(std::string(who) + ": the previous bundle is not in its marked folder");
    return removal;
  }

  // Ours as a whole process: a forked child does the download and the installation. Returns
  // {total, download+verify, install, verify alone, removal of the previous bundle}.
  std::vector<double> ours() {
    int channel[2];
    if (::pipe(channel) != 0) die("pipe failed");
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      ::close(channel[0]);
      const std::vector<double> steps = ours_in_child();
      const auto* bytes = reinterpret_cast<const char*>(steps.data());
      (void)!::write(channel[1], bytes, steps.size() * sizeof(double));
      ::_exit(0);
    }
    ::close(channel[1]);
    double steps[3] = {};
    const ssize_t got = ::read(channel[0], steps, sizeof steps);
    ::close(channel[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) die("wait failed");
    const double total = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != static_cast<ssize_t>(sizeof steps)) {
      die("our run failed");
    }
    ours_peak_kib_ = std::max(ours_peak_kib_, usage.ru_maxrss);
    const double removal = check_installed("ours", pid);
    return {total, steps[0], steps[1], steps[2], removal};
  }

  // Returns {download+verify, install, verify alone}.
  std::vector<double> ours_in_child() {
    double fetched = 0;
    double verify = 0;
    double install = 0;
    {
      auto start = Clock::now();
      auto bytes = update_->download();
      if (!bytes) die("our download failed: " + bytes.error().message());
      fetched = seconds_since(start);

      // Off the clock: the signature check once more on its own, to split the first figure.
      start = Clock::now();
      if (!varlo::updater::verify_signature(bytes->bytes(), update_->signature, update_->config.pubkey)) {
        die("the signature check failed on its own");
      }
      verify = seconds_since(start);

      start = Clock::now();
      {
        auto installed = update_->install_inner(bytes->bytes());
        if (!installed) die("our installation failed: " + installed.error().message());
        auto released = std::move(*bytes);  // released as soon as the installation returns
      }
      install = seconds_since(start);
    }
    return {fetched, install, verify};
  }

  // The two ways of bringing an unpacked tree to the disk, each on a fresh unpack of the
  // archive (unpacking and the clean-up are off the clock). Returns {syncfs, fsync per entry}.
  std::vector<double> sync_modes(bool per_entry_first) {
    auto bytes = update_->download();
    if (!bytes) die("download failed: " + bytes.error().message());
    std::vector<double> out(2);
    for (int k = 0; k < 2; ++k) {
      const bool per_entry = (k == 0) == per_entry_first;
      std::string temp = (o_.scratch / "sync-XXXXXX").string();
      if (::mkdtemp(temp.data()) == nullptr) die("mkdtemp failed");
      sync_file_system(o_.scratch);
      if (!varlo::updater::unpack_archive(bytes->bytes(), temp)) die("unpack failed");
      const auto start = Clock::now();
      auto synced = varlo::updater::detail::sync_tree(
          temp, per_entry ? varlo::updater::detail::SyncMode::PerEntry : varlo::updater::detail::SyncMode::FileSystem);
      out[per_entry ? 1 : 0] = seconds_since(start);
      if (!synced) die("sync failed: " + synced.error().message);
      fs::remove_all(temp);
      sync_file_system(o_.scratch);
    }
    return out;
  }

  // Returns {total, curl, minisign, bsdtar, mv aside, mv, sync, rm -rf of the old bundle}.
  std::vector<double> peer() {
    const fs::path file = o_.scratch / "update.tar.gz";
    const auto start = Clock::now();
    std::vector<double> steps;
    auto step = [&](const std::vector<std::string>& args) {
      ChildRun r = run(args);
      steps.push_back(r.seconds);
      peer_peak_kib_ = std::max(peer_peak_kib_, r.peak_kib);
    };
    step({"curl", "-sS", "--fail", "--cacert", o_.ca.string(), "-o", file.string(), o_.url});
    step({"minisign", "-Vm", file.string(), "-x", o_.signature.string(), "-P", peer_key_, "-q"});
    std::string temp = (o_.scratch / "peer-XXXXXX").string();
    if (::mkdtemp(temp.data()) == nullptr) die("mkdtemp failed");
    step({"bsdtar", "-xzf", file.string(), "-C", temp});
    const fs::path aside = o_.scratch / "peer-old.app";
    step({"mv", bundle_.string(), aside.string()});
    step({"mv", (fs::path(temp) / bundle_.filename()).string(), bundle_.string()});
    // The fair peer of a durable installation: everything on the disk before it counts as done.
    step({"sync"});
    const double total = seconds_since(start);
    // Off the clock like ours' removal of the previous bundle.
    steps.push_back(run({"rm", "-rf", aside.string()}).seconds);
    // Not timed: ours neither writes the archive nor leaves an empty directory to remove.
    fs::remove(file);
    fs::remove(temp);
    check_installed("peer");
    steps.insert(steps.begin(), total);
    return steps;
  }

  long peer_peak_kib() const { return peer_peak_kib_; }
  long ours_peak_kib() const { return ours_peak_kib_; }

 private:
  Options o_;
  fs::path bundle_;
  std::map<std::string, std::string> expected_;
  std::unique_ptr<varlo::updater::Update> update_;
  std::string peer_key_;
  long peer_peak_kib_ = 0;
  long ours_peak_kib_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Medians per column of rows of equal length.
std::vector<double> column_medians(const std::vector<std::vector<double>>& rows) {
  std::vector<double> out;
  for (std::size_t c = 0; c < rows.front().size(); ++c) {
    std::vector<double> column;
    for (const auto& row : rows) column.push_back(row[c]);
    out.push_back(median(column));
  }
  return out;
}

long self_peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  const int rounds = options.rounds;
  // Both sides put their temporary directories here, beside the Applications folder.
  if (::setenv("TMPDIR", options.scratch.c_str(), 1) != 0) die("setenv failed");
  Bench bench(std::move(options));

  const long baseline_kib = self_peak_kib();
  std::vector<std::vector<double>> ours_rows, peer_rows;
  for (int i = 0; i < rounds; ++i) {
    // Alternate who goes first, so neither always meets the other's write-back.
    for (int side = 0; side < 2; ++side) {
      bench.reset();
      if ((side == 0) == (i % 2 == 0)) {
        ours_rows.push_back(bench.ours());
        const auto& r = ours_rows.back();
        std::printf(
            "round %d ours: %.3f s (download+verify %.3f, install %.3f; verify alone %.3f; previous bundle's "
            "removal after the relaunch %.3f)\n",
            i + 1, r[0], r[1], r[2], r[3], r[4]);
      } else {
        peer_rows.push_back(bench.peer());
        const auto& r = peer_rows.back();
        std::printf(
            "round %d peer: %.3f s (curl %.3f, minisign %.3f, bsdtar %.3f, mv aside %.3f, mv %.3f, sync %.3f; rm -rf "
            "of the old bundle after it %.3f)\n",
            i + 1, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
      }
      std::fflush(stdout);
    }
  }
  const long ours_peak_kib = bench.ours_peak_kib();

  const auto o = column_medians(ours_rows);
  const auto p = column_medians(peer_rows);
  std::printf("medians of %d rounds (each figure its own median, so the steps need not add up):\n", rounds);
  std::printf("  ours: %.3f s = download+verify %.3f + install (unpack, sync, swap) %.3f + process start and end\n",
              o[0], o[1], o[2]);
  std::printf("        off the clock: the signature check alone %.3f s; the previous bundle's removal %.3f s\n", o[3],
              o[4]);
  const auto spread = [](const std::vector<std::vector<double>>& rows) {
    double lo = rows[0][0], hi = rows[0][0];
    for (const auto& r : rows) lo = std::min(lo, r[0]), hi = std::max(hi, r[0]);
    return std::pair{lo, hi};
  };
  const auto [olo, ohi] = spread(ours_rows);
  const auto [plo, phi] = spread(peer_rows);
  std::printf("  totals min-max: ours %.3f-%.3f s, peer %.3f-%.3f s\n", olo, ohi, plo, phi);
  std::printf("  peer: %.3f s = curl %.3f + minisign %.3f + bsdtar %.3f + mv aside %.3f + mv %.3f + sync %.3f\n",
              p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
  std::printf("        off the clock: rm -rf of the old bundle %.3f s\n", p[7]);
  // Rounds pair one run of each side close in time; their ratios show how much of a median's
  // difference is noise from the rest of the machine.
  // The peer without its final sync is the non-durable pipeline; ours is always durable.
  std::vector<double> ratios, loose_ratios, peer_loose;
  for (std::size_t i = 0; i < ours_rows.size(); ++i) {
    ratios.push_back(ours_rows[i][0] / peer_rows[i][0]);
    peer_loose.push_back(peer_rows[i][0] - peer_rows[i][6]);
    loose_ratios.push_back(ours_rows[i][0] / peer_loose.back());
  }
  std::printf("per-round ratios against the pipeline with sync:");
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf(" (median %.2f)\n", median(ratios));
  std::printf("per-round ratios against the pipeline without sync:");
  for (double r : loose_ratios) std::printf(" %.2f", r);
  std::printf(" (median %.2f)\n", median(loose_ratios));
  std::printf("peak RSS: ours %.1f MiB (the child; this program before the first round %.1f MiB); largest peer "
              "tool %.1f MiB\n",
              static_cast<double>(ours_peak_kib) / 1024.0, static_cast<double>(baseline_kib) / 1024.0,
              static_cast<double>(bench.peer_peak_kib()) / 1024.0);
  std::vector<std::vector<double>> sync_rows;
  for (int i = 0; i < rounds; ++i) sync_rows.push_back(bench.sync_modes(i % 2 == 1));
  std::vector<double> syncfs_times, per_entry_times;
  for (const auto& r : sync_rows) {
    syncfs_times.push_back(r[0]);
    per_entry_times.push_back(r[1]);
  }
  std::printf("bringing the unpacked tree to the disk: syncfs %.3f s (%.3f-%.3f), fsync per file and folder %.3f s "
              "(%.3f-%.3f)\n",
              median(syncfs_times), *std::min_element(syncfs_times.begin(), syncfs_times.end()),
              *std::max_element(syncfs_times.begin(), syncfs_times.end()), median(per_entry_times),
              *std::min_element(per_entry_times.begin(), per_entry_times.end()),
              *std::max_element(per_entry_times.begin(), per_entry_times.end()));
  const double loose = median(peer_loose);
  std::printf("non-durable: ours (always durable) %.3f s, peer pipeline without sync %.3f s (%.3f-%.3f), ratio %.2f "
              "(target <= 0.5)\n",
              o[0], loose, *std::min_element(peer_loose.begin(), peer_loose.end()),
              *std::max_element(peer_loose.begin(), peer_loose.end()), o[0] / loose);
  std::printf("bench update_apply: ours %.3f s, peer pipeline + sync %.3f s, ratio %.2f (target <= 0.6)\n", o[0],
              p[0], o[0] / p[0]);
  return 0;
}
