#include "varlo/base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

namespace {

using varlo::base64::decode;
using varlo::base64::encode;

TEST(Base64, RoundTripsRfcVectorsAndEveryByte) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, coded] : vectors) {
    SCOPED_TRACE(coded);
    EXPECT_EQ(encode(plain), coded);
    auto back = decode(coded);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
  // Every length of a three-byte cycle and every byte value.
  std::mt19937 gen(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i < 256 ? i : gen());
    auto back = decode(encode(bytes));
    ASSERT_TRUE(back) << "length " << n;
    EXPECT_EQ(*back, bytes) << "length " << n;
  }
}

// The rules for malformed text, in the order they are applied:
// 1. bytes are examined in order and the first byte that cannot stand where it is wins:
//    a byte outside the alphabet, or "=" anywhere but the tail of the last group (and never as
//    its first or second symbol), or "=" followed by a symbol (reported at the first "=");
// 2. a length of 4n+1 without such a byte: "Invalid input length: <length>";
// 3. a last group that is not padded to four symbols: "Invalid padding";
// 4. a last symbol with bits set below the decoded bytes: "Invalid last symbol".
TEST(Base64, MalformedTextGetsTheDecodersMessage) {
  const std::pair<std::string, std::string> cases[] = {
      // symbol errors, at the first offending byte
      {"Zm9v!", "Invalid symbol 33, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      {"AAAA!AAA\n", "Invalid symbol 33, offset 4."},  // not the trailing line feed
      {"Zm-_", "Invalid symbol 45, offset 2."},        // URL-safe alphabet is not accepted
      {"\xc3\xa9QQ", "Invalid symbol 195, offset 0."},
      {"Z!==", "Invalid symbol 33, offset 1."},
      // padding where a symbol must be
      {"=Zg=", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zm9v====", "Invalid symbol 61, offset 4."},
      {"Zm9vYg===", "Invalid symbol 61, offset 6."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zg==\n", "Invalid symbol 61, offset 2."},
      // length
      {"A", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vYmFyZ", "Invalid input length: 9"},
      // padding missing or short
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      {"Zh", "Invalid padding"},  // padding is checked before stray bits
      // stray bits in the last symbol
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto result = decode(text);
    ASSERT_FALSE(result) << "decoded to " << result.value().size() << " bytes";
    EXPECT_EQ(result.error().message, message);
  }
}

}  // namespace

namespace {

// libsodium's strict decoder of the same variant agrees on which texts are valid and on the bytes.
TEST(Base64, AcceptsExactlyWhatLibsodiumsStrictDecoderAccepts) {
  ASSERT_GE(sodium_init(), 0);
  const std::string symbols = "AQgw/+9=Zz\n";  // includes stray-bit symbols, padding and a non-symbol
  std::mt19937 gen(42);
  int valid = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text(gen() % 13, '\0');
    for (auto& c : text) c = symbols[gen() % symbols.size()];
    std::string theirs(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    const bool sodium_ok =
        sodium_base642bin(reinterpret_cast<unsigned char*>(theirs.data()), theirs.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        end == text.data() + text.size();
    auto ours = decode(text);
    ASSERT_EQ(ours.has_value(), sodium_ok) << text;
    if (sodium_ok) {
      ++valid;
      ASSERT_EQ(*ours, theirs.substr(0, length)) << text;
    }
  }
  EXPECT_GT(valid, 100);  // the sample must hold valid texts too, or it shows nothing
}

}  // namespace
