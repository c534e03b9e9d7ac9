#include "varlo/updater/signature.h"

#include "varlo/base64.h"
#include "varlo/minisign.h"

namespace varlo::updater {
namespace {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += length;
  }
  return true;
}

}  // namespace

Result<std::string> base64_to_string(std::string_view text) {
  auto decoded = base64::decode(text);
  if (!decoded) return fail(UpdaterError::signature_base64(decoded.error().message));
  if (!is_utf8(*decoded)) return fail(UpdaterError::signature_text(std::string(text)));
  return std::move(*decoded);
}

Result<bool> verify_signature(std::span<const std::uint8_t> data, std::string_view release_signature,
                              std::string_view public_key) {
  // The embedded key is checked before the release signature, so a broken key is always reported.
  auto key_text = base64_to_string(public_key);
  if (!key_text) return tl::unexpected(key_text.error());
  auto key = minisign::read_public_key_file(*key_text);
  if (!key) return fail(UpdaterError::signature_invalid(key.error().message));

  auto signature_text = base64_to_string(release_signature);
  if (!signature_text) return tl::unexpected(signature_text.error());
  auto signature = minisign::read_signature_file(*signature_text);
  if (!signature) return fail(UpdaterError::signature_invalid(signature.error().message));

  if (auto ok = minisign::verify(*key, *signature, data); !ok)
    return fail(UpdaterError::signature_invalid(ok.error().message));
  return true;
}

}  // namespace varlo::updater
