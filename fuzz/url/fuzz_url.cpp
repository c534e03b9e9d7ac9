// Properties: parsing never crashes; the href is printable ASCII, starts with the scheme and holds
// every component; parsing the href again gives the same URL (the serialisation is canonical).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varlo/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = varlo::Url::parse(input);
  if (!url) {
    check(!url.error().message.empty());
    return 0;
  }
  const std::string_view href = url->href();
  for (const char c : href) check(c >= 0x20 && c <= 0x7E);
  check(href.starts_with(std::string(url->scheme()) + ":"));
  check(contains(href, url->host()) && contains(href, url->pathname()));
  check(contains(href, url->username()) && contains(href, url->password()));
  if (const auto q = url->query()) check(contains(href, "?" + std::string(*q)));
  if (const auto f = url->fragment()) check(href.ends_with("#" + std::string(*f)));

  const auto again = varlo::Url::parse(href);
  check(again.has_value());
  check(*again == *url);
  check(again->host() == url->host() && again->port() == url->port() && again->pathname() == url->pathname());
  return 0;
}
