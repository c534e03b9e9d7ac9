/*
 * Turns the host part of a URL into its serialised form. parse_host picks one path: a bracketed
 * host is parsed as IPv6 and printed compressed; an opaque host is checked for forbidden code
 * points and percent-encoded; any other host is percent-decoded, checked for UTF-8, mapped to
 * ASCII by domain_to_ascii and, if its last label reads as a number, parsed as IPv4 instead.
 * domain_to_ascii lower-cases plain ASCII itself and sends everything else through a single UTS
 * #46 object from ICU, built once by uts46 and shared by every call. Each step returns an Error
 * saying what is wrong rather than throwing.
 */
#include "host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "percent_encode.h"

namespace varlo::url_detail {
namespace {

// The set refused in every host. '%' is not in it, so an opaque host keeps its percent escapes.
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
  // Adds C0 controls, DEL and '%'. Domains are checked after percent-decoding, so a '%' found here
  // came from "%25" or was never followed by a valid escape.
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

std::string describe(char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII other than space is quoted, for example "'#'"; anything else is written by
  // byte value, so a tab gives "U+0009".
  if (u > 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return std::string("U+00") + kHex[u >> 4] + kHex[u & 0xF];
}

// Always returns at least one part and keeps empty parts: "a.b." gives "a", "b" and "".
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
  // A lone "0" stays decimal. "0x" with nothing after it yields 0, because the digit loop never
  // runs.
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
    // Refuses a digit too large for the radix, so "08" fails, while "010" gives 8 and "0x1F" gives
    // 31.
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  // One trailing dot is ignored, so "1.2.3.4." ends in "4"; a lone "" is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Any all-digit label counts, even one too large for IPv4, so the host then fails in parse_ipv4
  // rather than being taken as a domain; other labels count only if they parse in some radix, for
  // example "0x7f".
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  // Drops the trailing empty part, as ends_in_a_number does; any other empty part fails below as
  // "not a number".
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address: more than four parts");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address: \"" + std::string(part) + "\" is not a number");
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address: a part is greater than 255");
  }
  // The last part fills all the remaining bytes: with n parts it must be below 2^(8 * (5 - n)), so
  // one part allows up to 2^32 - 1 and two parts allow up to 2^24 - 1.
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
  // Parses the text between the brackets into eight 16-bit pieces. compress holds the index of the
  // piece where a "::" gap starts; the pieces written after it are moved to the end of the array
  // at the finish.
  const auto bad = [](const char* why) { return fail(std::string("invalid IPv6 address: ") + why); };
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  const auto eof = [&] { return p >= input.size(); };

  // A leading "::" is taken as a whole and opens the gap at piece 1; a single leading ':' is an
  // error.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad("a leading ':' must be doubled");
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return bad("too many pieces");
    // The ':' after a piece has already been consumed, so a ':' at the start of a piece is the
    // second half of "::".
    if (at(p) == ':') {
      if (compress) return bad("more than one \"::\"");
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits per piece; a fifth is then neither ':' nor '.', so it fails as an
    // unexpected character.
    while (length < 4 && !eof() && is_ascii_hex_digit(at(p))) {
      const char c = ascii_lower(at(p));
      value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
      ++p;
      ++length;
    }
    if (at(p) == '.' && !eof()) {
      if (length == 0) return bad("an IPv4 part must start with a digit");
      p -= length;
      // The dotted part needs two pieces, so it must start no later than piece 6.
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
          // A part may be "0" but may not continue after a leading 0, so "01" fails.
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
        // Each pair of decimal numbers fills one piece, high byte first.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad("IPv4 part too short");
      break;
    }
    // Consumes the separator after a piece; if the input ends there, as in "1:", it is refused.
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
    // Moves the pieces parsed after the gap to the end. Example "::2": compress is 1, address[1]
    // holds 2 and piece_index is 2, so one swap moves the 2 into address[7].
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must be given.
    return bad("too few pieces");
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  // Starting at 1 means only runs of two or more zeros are compressed; the strict > keeps the
  // first of equal runs. Example [1,0,0,2,0,0,0,3] compresses the second run and prints
  // "[1:0:0:2::3]".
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
    // ignore0 skips the rest of the compressed run.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 both colons are written here; elsewhere the piece before has already written
      // one ':'.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const auto digit = (address[i] >> shift) & 0xF;
      // Lower-case hex without leading zeros; the shift == 0 case makes a zero piece print as "0".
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

bool starts_with_ace_prefix(std::string_view label) {
  // "xn" is matched in any case and the hyphens literally, so "XN--abc" matches.
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

struct IdnaCloser {
  // Lets unique_ptr release the ICU object with uidna_close.
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the URL Standard runs it for a non-strict parse: non-transitional, CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off. ICU has no switch for CheckHyphens or VerifyDnsLength;
// both are off here, so their error bits are ignored below. The object is immutable once built and
// ICU allows it to be used from several threads at once.
const UIDNA* uts46() {
  // Built on the first call; C++ runs this initialisation once even when threads race. A failed
  // open stores null, so every later call gets null as well, with no retry.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> opened(uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
        &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return idna.get();
}

// The errors that only the hyphen rules (CheckHyphens) and the DNS length rules (VerifyDnsLength)
// raise. UIDNA_ERROR_HYPHEN_3_4 also covers a label that is still "xn--..." after decoding, which
// stays an error; that case is checked on its own.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::string describe_idna_errors(std::uint32_t errors) {
  static constexpr std::pair<std::uint32_t, const char*> kReasons[] = {
      {UIDNA_ERROR_DISALLOWED, "a code point is not allowed in a host name"},
      {UIDNA_ERROR_PUNYCODE, "an \"xn--\" label is not valid Punycode"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "an \"xn--\" label does not decode to a valid international label"},
      {UIDNA_ERROR_BIDI, "the host name breaks the rule for right-to-left labels"},
      {UIDNA_ERROR_CONTEXTJ, "a zero-width joiner or non-joiner is not allowed where it stands"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label begins with a combining mark"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "a label holds a full stop"},
  };
  std::string out;
  // Joins the reasons for each known bit that is set, in table order, with "; ".
  for (const auto& [bit, reason] : kReasons) {
    if ((errors & bit) == 0) continue;
    if (!out.empty()) out += "; ";
    out += reason;
  }
  // Falls back to the raw bit value when no known bit is set, so the message is never empty.
  return out.empty() ? "error " + std::to_string(errors) + " from UTS #46 processing" : out;
}

using IdnaCall = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

struct IdnaOutput {
  std::string text;
  std::uint32_t errors = 0;
};

Result<IdnaOutput> run_idna(IdnaCall call, std::string_view input) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return fail("invalid international domain name: ICU's UTS #46 data is not available");
  // The bound keeps the buffer size (twice the input plus 64) and every length passed to ICU
  // within int32_t.
  if (input.size() > static_cast<std::size_t>(INT32_MAX / 8)) return fail("host is too long");
  const auto length = static_cast<int32_t>(input.size());
  std::string out(input.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = call(idna, input.data(), length, out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs; the second attempt allocates exactly that. Any
    // other failure, or a second overflow, returns an error.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) {
      return fail(std::string("invalid international domain name: ") + u_errorName(status));
    }
    // Trims the buffer to the bytes ICU wrote.
    out.resize(static_cast<std::size_t>(written));
    return IdnaOutput{std::move(out), info.errors};
  }
  return fail("invalid international domain name: output did not fit");
}

// With the hyphen rules off, a label must still not read "xn--..." once decoded (else it would
// decode twice over).
Result<bool> decodes_to_ace_label(const std::string& ascii) {
  auto unicode = run_idna(uidna_nameToUnicodeUTF8, ascii);
  if (!unicode) return tl::unexpected(unicode.error());
  // Any decoded label that still starts with "xn--" makes the result true.
  for (const auto label : split(unicode->text, '.')) {
    if (starts_with_ace_prefix(label)) return true;
  }
  return false;
}

// The Standard's "domain to ASCII" with beStrict false.
Result<std::string> domain_to_ascii(std::string_view domain) {
  // UTS #46 leaves ASCII as it is (but for case), so a forbidden ASCII code point would still be
  // there afterwards; refusing it first gives the clearer message.
  for (const char c : domain) {
    if (is_forbidden_domain_code_point(c)) return fail("forbidden code point " + describe(c) + " in host");
  }
  // ASCII without "xn--" labels: UTS #46 would only lower-case it.
  const auto labels = split(domain, '.');
  const bool plain_ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
      std::none_of(labels.begin(), labels.end(), starts_with_ace_prefix);
  std::string result;
  if (plain_ascii) {
    // Example: "Example.COM" becomes "example.com" without calling ICU.
    for (const char c : domain) result += ascii_lower(c);
  } else {
    auto converted = run_idna(uidna_nameToASCII_UTF8, domain);
    if (!converted) return tl::unexpected(converted.error());
    // Masks out only the bits of the rules that are off; every other UTS #46 error refuses the
    // host.
    const std::uint32_t errors = converted->errors & ~kIgnoredErrors;
    if (errors != 0) return fail("invalid international domain name: " + describe_idna_errors(errors));
    // This bit alone cannot tell an ignored hyphen error from an "xn--" label that decodes to
    // another "xn--" label, so decoding again decides.
    if ((converted->errors & UIDNA_ERROR_HYPHEN_3_4) != 0) {
      auto nested = decodes_to_ace_label(converted->text);
      if (!nested) return tl::unexpected(nested.error());
      if (*nested) return fail("invalid international domain name: an \"xn--\" label decodes to another \"xn--\" label");
    }
    result = std::move(converted->text);
  }
  // An empty result is refused here, before the IPv4 check in parse_host.
  if (result.empty()) return fail("empty host");
  // The UTS #46 mapping can turn non-ASCII input into ASCII, so the output is scanned again for
  // forbidden code points.
  for (const char c : result) {
    if (is_forbidden_domain_code_point(c)) return fail("forbidden code point " + describe(c) + " in host");
  }
  return result;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    // Uses the host set, not the domain set, so '%' and control characters other than those listed
    // pass this check.
    if (is_forbidden_host_code_point(c)) return fail("forbidden code point " + describe(c) + " in host");
  }
  std::string out;
  // Appends the input to out, percent-encoded with the C0 control encode set.
  percent_encode_append(out, input, EncodeSet::C0Control);
  return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // Also refuses a lone "[", whose only character would count as both brackets.
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address: missing ']'");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return tl::unexpected(address.error());
    return serialize_ipv6(*address);
  }
  // Opaque hosts skip decoding, IDNA and IPv4 parsing.
  if (is_opaque) return parse_opaque_host(input);
  // Percent escapes are decoded before the domain rules run, so "%41" is treated like "A".
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return fail("invalid international domain name: not UTF-8 after percent-decoding");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // IPv4 is tried only on the ASCII result. A host whose last label reads as a number must be a
  // valid IPv4 address or it is refused, so "a.1" fails instead of being kept as a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace varlo::url_detail
