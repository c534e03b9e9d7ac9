#include <algorithm>

#include "varlo/updater/http.h"

namespace varlo::updater {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

varlo::Result<void> check(std::string_view name, std::string_view value) {
  if (!HeaderMap::is_valid_name(name)) return varlo::fail("invalid HTTP header name");
  if (!HeaderMap::is_valid_value(value)) return varlo::fail("failed to parse header value");
  return {};
}

}  // namespace

bool HeaderMap::is_valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool HeaderMap::is_valid_value(std::string_view value) {
  // Visible ASCII, space, tab and obs-text bytes; never CR, LF, NUL, other controls or DEL.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

varlo::Result<void> HeaderMap::append(std::string_view name, std::string_view value) {
  if (auto ok = check(name, value); !ok) return ok;
  entries_.emplace_back(std::string(name), std::string(value));
  return {};
}

varlo::Result<void> HeaderMap::insert(std::string_view name, std::string_view value) {
  if (auto ok = check(name, value); !ok) return ok;
  std::erase_if(entries_, [&](const auto& entry) { return same_name(entry.first, name); });
  entries_.emplace_back(std::string(name), std::string(value));
  return {};
}

bool HeaderMap::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) { return same_name(entry.first, name); });
}

std::vector<std::string> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : entries_) {
    if (same_name(n, name)) values.push_back(v);
  }
  return values;
}

}  // namespace varlo::updater
