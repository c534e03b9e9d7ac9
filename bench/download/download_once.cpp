// One download of the archive into memory with the updater's code, then exit: the benchmark's
// whole-process counterpart of `curl -o /dev/null`.
//
// bench_download_once --url URL --ca CA.pem --size BYTES [--pubkey B64 --signature B64]
//
// Without a key it runs the transfer alone (what curl does); with one, Update::download, the
// transfer with the signature check as the update flow runs it. Exit status 0 when the archive
// arrived whole (and verified).

#include <cstdio>
#include <map>
#include <string>

#include "http_client.h"
#include "varlo/updater/updater.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.count("--url") || !args.count("--ca") || !args.count("--size")) {
    std::fprintf(stderr,
                 "usage: bench_download_once --url URL --ca CA.pem --size BYTES [--pubkey B64 --signature B64]\n");
    return 2;
  }
  const std::string ca = args["--ca"];
  const std::size_t size = std::stoull(args["--size"]);
  auto url = varlo::Url::parse(args["--url"]);
  if (!url) {
    std::fprintf(stderr, "bench_download_once: bad url\n");
    return 2;
  }
  varlo::updater::RequestSettings settings;
  settings.client_customizer = std::make_shared<const varlo::updater::ClientCustomizer>(
      [&](varlo::updater::ClientBuilder& b) -> varlo::updater::ClientBuilder& { return b.ca_file(ca); });

  if (!args.count("--pubkey")) {
    auto bytes = varlo::updater::detail::fetch_archive(*url, {}, settings, size, true, {}, {});
    if (!bytes || bytes->size() != size) {
      std::fprintf(stderr, "bench_download_once: %s\n", bytes ? "wrong size" : bytes.error().message().c_str());
      return 1;
    }
    return 0;
  }
  // Url has no empty state, so the Update is made with its address; the rest stays default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  varlo::updater::Update update{.download_url = *url};
#pragma GCC diagnostic pop
  update.request = settings;
  update.signature = args["--signature"];
  update.config.pubkey = args["--pubkey"];
  auto verified = update.download();
  if (!verified || verified->bytes().size() != size) {
    std::fprintf(stderr, "bench_download_once: %s\n", verified ? "wrong size" : verified.error().message().c_str());
    return 1;
  }
  return 0;
}
