// Fuzzes the strict base64 decoder, the minisign file readers and the updater's signature check.
// The first byte picks the target; the properties checked are: no crash, and what reads back
// writes out the same (base64 is canonical, key and signature files round-trip).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varlo/base64.h"
#include "varlo/minisign.h"
#include "varlo/updater/signature.h"

namespace {

namespace ms = varlo::minisign;

void check(bool condition) {
  if (!condition) std::abort();
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void fuzz_base64(std::string_view text) {
  auto decoded = varlo::base64::decode(text);
  if (decoded) check(varlo::base64::encode(*decoded) == text);
}

void fuzz_public_key(std::string_view text) {
  auto key = ms::read_public_key_file(text);
  if (!key) return;
  auto again = ms::read_public_key_file(ms::write_public_key_file(*key));
  check(again && *again == *key);
}

void fuzz_signature(std::string_view text) {
  auto sig = ms::read_signature_file(text);
  if (!sig) return;
  // A line may end in "\r\r\n", leaving a carriage return in a comment that no file written with
  // one line per comment can give back; signing refuses such comments, so only others are written.
  const bool writable = (sig->untrusted_comment + sig->trusted_comment).find('\r') == std::string::npos;
  if (writable) {
    auto again = ms::read_signature_file(ms::write_signature_file(*sig));
    check(again && again->algorithm == sig->algorithm && again->key_id == sig->key_id &&
          again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
          again->global_signature == sig->global_signature);
  }
  // A random signature must never verify against a key of our own.
  static const auto keys = ms::generate_key_pair();
  ms::Signature forged = *sig;
  forged.key_id = keys->public_key.key_id;
  check(!ms::verify(keys->public_key, forged, bytes("data")));
}

void fuzz_secret_key(std::string_view text) {
  // No password: an encrypted file stops before the key derivation, whose cost the file states.
  auto key = ms::read_secret_key_file(text, std::nullopt);
  (void)ms::secret_key_file_is_encrypted(text);
  if (key) (void)key->public_key();
}

// Three parts separated by NUL bytes: data, base64 signature, base64 key.
void fuzz_verify(std::string_view input) {
  const auto a = input.find('\0');
  if (a == std::string_view::npos) return;
  const auto b = input.find('\0', a + 1);
  if (b == std::string_view::npos) return;
  auto result =
      varlo::updater::verify_signature(bytes(input.substr(0, a)), input.substr(a + 1, b - a - 1), input.substr(b + 1));
  if (!result) (void)result.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      fuzz_base64(input);
      break;
    case 1:
      fuzz_public_key(input);
      break;
    case 2:
      fuzz_signature(input);
      break;
    case 3:
      fuzz_secret_key(input);
      break;
    default:
      fuzz_verify(input);
      break;
  }
  return 0;
}
