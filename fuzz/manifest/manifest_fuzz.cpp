// Feeds arbitrary response bodies through the release manifest reader and the platform choice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varlo/rfc3339.h"
#include "varlo/updater/manifest.h"

using namespace varlo::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)varlo::rfc3339::parse(text);

  auto value = parse_json_text(text);
  if (!value) return 0;
  (void)parse_version(*value);
  auto release = RemoteRelease::from_json(*value);
  if (!release) return 0;

  for (BundleKind kind : {BundleKind::Unknown, BundleKind::Deb, BundleKind::AppImage}) {
    (void)get_urls(*release, std::nullopt, "darwin", "aarch64", kind);
  }
  (void)get_urls(*release, std::string("darwin-aarch64"), "darwin", "aarch64", BundleKind::Unknown);
  (void)release->debug_string();

  // What the release tool writes must read back to the same manifest.
  const auto written = release->to_json().dump();
  auto again_value = parse_json_text(written);
  if (!again_value) std::abort();
  auto again = RemoteRelease::from_json(*again_value);
  if (!again || again->to_json().dump() != written) std::abort();
  return 0;
}
