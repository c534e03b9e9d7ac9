#include "host.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "percent_encode.h"

namespace varlo::url_detail {
namespace {

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

std::string describe(char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return std::string("U+00") + kHex[u >> 4] + kHex[u & 0xF];
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// ---- IPv4 -------------------------------------------------------------------------------------

// Parses one IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix). Values beyond
// 2^32 saturate: they fail the range checks just the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit = 0;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address: more than four parts");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address: \"" + std::string(part) + "\" is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address: a part is greater than 255");
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return fail("invalid IPv4 address: the number is out of range");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 -------------------------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  const auto bad = [](const char* why) { return fail(std::string("invalid IPv6 address: ") + why); };
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  const auto eof = [&] { return p >= input.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad("a leading ':' must be doubled");
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return bad("too many pieces");
    if (at(p) == ':') {
      if (compress) return bad("more than one \"::\"");
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && !eof() && is_ascii_hex_digit(at(p))) {
      const char c = ascii_lower(at(p));
      value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
      ++p;
      ++length;
    }
    if (at(p) == '.' && !eof()) {
      if (length == 0) return bad("an IPv4 part must start with a digit");
      p -= length;
      if (piece_index > 6) return bad("no room for an IPv4 part");
      unsigned numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad("malformed IPv4 part");
          }
        }
        if (eof() || !is_ascii_digit(at(p))) return bad("malformed IPv4 part");
        while (!eof() && is_ascii_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return bad("leading zero in an IPv4 part");
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return bad("IPv4 part greater than 255");
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad("IPv4 part too short");
      break;
    }
    if (at(p) == ':' && !eof()) {
      ++p;
      if (eof()) return bad("ends with ':'");
    } else if (!eof()) {
      return bad("unexpected character");
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad("too few pieces");
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const auto digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- Domains ----------------------------------------------------------------------------------

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// libidn2's A-label round trip decodes its own output with IDNA2008's letter-digit-hyphen rule, so
// it refuses ASCII that the URL Standard allows beside non-ASCII ("b\u00fc&f"). For a Unicode label
// the round trip only re-checks libidn2's own encoder, so it is turned off there; "xn--" labels keep
// it, since for them it is the validity check.
int idn2_label(const std::string& label, std::string& out) {
  char* raw = nullptr;
  const int flags = starts_with_ace_prefix(label) ? IDN2_NONTRANSITIONAL : IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP;
  const int rc = idn2_to_ascii_8z(label.c_str(), &raw, flags);
  std::unique_ptr<char, FreeDeleter> owned(raw);
  if (rc == IDN2_OK) out = owned.get();
  return rc;
}

// libidn2 always applies the IDNA2008 hyphen rules (no leading or trailing '-', no "--" at the third
// and fourth place), which the URL Standard turns off. So such a label is converted with its hyphens
// replaced by an ASCII character that it lacks (a digit, else punctuation a host may hold; none of
// them changes under mapping or normalisation): punycode encodes where non-ASCII code points go,
// not what the ASCII ones are, so putting the hyphens back into the ASCII part gives the label's
// true encoding. The swap is only trusted when that character occurs in the ASCII part exactly as
// often as '-' did.
int idn2_label_ignoring_hyphen_rules(const std::string& label, std::string& out) {
  static constexpr std::string_view kStandIns = "0123456789_!$&'()*+,;=~";
  const auto hyphens = static_cast<std::size_t>(std::count(label.begin(), label.end(), '-'));
  for (const char stand_in : kStandIns) {
    if (label.find(stand_in) != std::string::npos) continue;
    std::string swapped = label;
    std::replace(swapped.begin(), swapped.end(), '-', stand_in);
    std::string converted;
    const int rc = idn2_label(swapped, converted);
    if (rc != IDN2_OK) return rc;
    // The ASCII part of "xn--ascii-deltas" ends at the last '-'; the deltas may hold digits too.
    std::size_t begin = 0, end = converted.size();
    if (converted.starts_with("xn--")) {
      begin = 4;
      const auto last = converted.rfind('-');
      end = last < begin ? begin : last;
    }
    const auto ascii_begin = converted.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto ascii_end = converted.begin() + static_cast<std::ptrdiff_t>(end);
    if (static_cast<std::size_t>(std::count(ascii_begin, ascii_end, stand_in)) != hyphens) continue;
    std::replace(ascii_begin, ascii_end, stand_in, '-');
    out = std::move(converted);
    return IDN2_OK;
  }
  return IDN2_HYPHEN_STARTEND;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// RFC 3492 decoding of the part after "xn--", as UTF-8. libidn2's own decoder is not used here
// because it refuses ASCII other than letters, digits and '-', which the URL Standard allows.
std::optional<std::string> punycode_decode(std::string_view input) {
  constexpr std::uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kLimit = 0x10FFFF;
  const auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::vector<std::uint32_t> output;
  const auto delimiter = input.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t k = 0; k < delimiter; ++k) {
      if (static_cast<unsigned char>(input[k]) >= 0x80) return std::nullopt;
      output.push_back(static_cast<unsigned char>(input[k]));
    }
    in = delimiter + 1;
  }
  std::uint64_t n = 128, i = 0, bias = 72;
  while (in < input.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      const char c = ascii_lower(input[in++]);
      std::uint64_t digit = 0;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint64_t>(c - 'a');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint64_t>(c - '0') + 26;
      } else {
        return std::nullopt;
      }
      i += digit * w;
      if (i > (std::uint64_t{1} << 40)) return std::nullopt;  // far past any code point
      const std::uint64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (digit < t) break;
      w *= kBase - t;
      if (w > (std::uint64_t{1} << 40)) return std::nullopt;
    }
    const std::uint64_t points = output.size() + 1;
    bias = adapt(i - old_i, points, old_i == 0);
    n += i / points;
    i %= points;
    if (n > kLimit || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<std::uint32_t>(n));
    ++i;
  }
  std::string utf8;
  for (const auto cp : output) append_utf8(utf8, cp);
  return utf8;
}

// A label without the "xn--" prefix: libidn2's conversion, without the hyphen rules when those are
// all that it objects to.
int unicode_label_to_ascii(const std::string& label, std::string& out) {
  const int rc = idn2_label(label, out);
  if (rc != IDN2_2HYPHEN && rc != IDN2_HYPHEN_STARTEND) return rc;
  const int retry = idn2_label_ignoring_hyphen_rules(label, out);
  return retry == IDN2_2HYPHEN || retry == IDN2_HYPHEN_STARTEND ? rc : retry;
}

// An "xn--" label that libidn2 refuses only for the hyphen rules or for ASCII outside letters,
// digits and hyphens: it is valid when it decodes to a label with some non-ASCII code point whose
// encoding (as above) gives the label back.
int ace_label_by_reencoding(const std::string& label, std::string& out) {
  std::string lowered;
  for (const char c : label) lowered += ascii_lower(c);
  const auto unicode = punycode_decode(std::string_view(lowered).substr(4));
  if (!unicode || std::all_of(unicode->begin(), unicode->end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return IDN2_PUNYCODE_BAD_INPUT;
  }
  std::string encoded;
  if (const int again = unicode_label_to_ascii(*unicode, encoded); again != IDN2_OK) return again;
  if (encoded != lowered) return IDN2_PUNYCODE_BAD_INPUT;
  out = std::move(encoded);
  return IDN2_OK;
}

// UTS #46 ToASCII (non-transitional) of one label through libidn2.
Result<std::string> idna_label_to_ascii(std::string_view label) {
  const std::string input(label);
  std::string out;
  int rc = 0;
  if (!starts_with_ace_prefix(input)) {
    rc = unicode_label_to_ascii(input, out);
  } else {
    rc = idn2_label(input, out);
    const bool refused_for_rules_the_standard_lifts = rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND ||
                                                      rc == IDN2_ALABEL_ROUNDTRIP_FAILED ||
                                                      rc == IDN2_PUNYCODE_BAD_INPUT;
    if (refused_for_rules_the_standard_lifts && ace_label_by_reencoding(input, out) == IDN2_OK) rc = IDN2_OK;
  }
  if (rc != IDN2_OK) return fail(std::string("invalid international domain name: ") + idn2_strerror(rc));
  return out;
}

// The Standard's "domain to ASCII" with beStrict false. ASCII labels without the "xn--" prefix
// only need lower-casing; libidn2 is asked for the others, one label at a time, because it also
// applies IDNA2008 hyphen rules that the URL Standard turns off and that ASCII labels must not meet.
Result<std::string> domain_to_ascii(std::string_view domain) {
  // UTS #46 leaves ASCII as it is (but for case), so a forbidden ASCII code point would still be
  // there afterwards. Rejecting it first also keeps a NUL away from libidn2's C strings, which
  // would cut the label short.
  for (const char c : domain) {
    if (is_forbidden_domain_code_point(c)) return fail("forbidden code point " + describe(c) + " in host");
  }
  // The full stops that UTS #46 maps to '.', so that labels are split where the mapping would.
  static constexpr std::string_view kStops[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  std::string normalised;
  for (std::size_t i = 0; i < domain.size();) {
    bool stop = false;
    for (const auto s : kStops) {
      if (domain.substr(i, s.size()) == s) {
        normalised += '.';
        i += s.size();
        stop = true;
        break;
      }
    }
    if (!stop) normalised += domain[i++];
  }
  std::string result;
  bool first = true;
  for (const auto label : split(normalised, '.')) {
    if (!first) result += '.';
    first = false;
    const bool ascii = std::all_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !starts_with_ace_prefix(label)) {
      for (const char c : label) result += ascii_lower(c);
      continue;
    }
    if (label.empty()) continue;
    auto converted = idna_label_to_ascii(label);
    if (!converted) return tl::unexpected(converted.error());
    result += *converted;
  }
  if (result.empty()) return fail("empty host");
  for (const char c : result) {
    if (is_forbidden_domain_code_point(c)) return fail("forbidden code point " + describe(c) + " in host");
  }
  return result;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(c)) return fail("forbidden code point " + describe(c) + " in host");
  }
  std::string out;
  percent_encode_append(out, input, EncodeSet::C0Control);
  return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address: missing ']'");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return tl::unexpected(address.error());
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return fail("invalid international domain name: not UTF-8 after percent-decoding");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace varlo::url_detail
