#include "client/core/base/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qm::base64 {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : vectors) {
    EXPECT_EQ(encode(bytes_of(plain)), text);
    auto d = decode(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, bytes_of(plain));
    EXPECT_EQ(decoded_length(text), plain.size());
    ASSERT_TRUE(check(text));
    EXPECT_EQ(*check(text), plain.size());
  }
}

// The first fault in the documented order, with its offset, byte and the data's end.
TEST(Base64, RefusesEveryNonCanonicalTextWithItsFirstFault) {
  struct Case {
    std::string_view text;
    Error want;
  };
  const Case cases[] = {
      {"Zg", {Fault::Padding, 2, 0, 2}},                   // padding left off
      {"Zm9vYg", {Fault::Padding, 6, 0, 6}},
      {"Zg=", {Fault::Padding, 2, 0, 2}},                  // too little padding
      {"Zm9v====", {Fault::Padding, 4, 0, 4}},             // padding the data does not call for
      {"====", {Fault::Padding, 0, 0, 0}},
      {"Zm9vY", {Fault::Length, 5, 0, 5}},                 // one symbol over
      {"Z===", {Fault::Length, 1, 0, 1}},
      {"Zm9v\nYmFy", {Fault::Symbol, 4, '\n', 9}},         // a line break comes before the length
      {"Zm9v YmF", {Fault::Symbol, 4, ' ', 8}},
      {"Zm-v", {Fault::Symbol, 2, '-', 4}},                // the URL-safe alphabet is not ours
      {"Zm_vZm9v", {Fault::Symbol, 2, '_', 8}},
      {"Zg=a", {Fault::Symbol, 3, 'a', 2}},                // data after the padding
      {"Zg==Zm9v", {Fault::Symbol, 4, 'Z', 2}},
      {"Zm9v\xc3\xa9", {Fault::Symbol, 4, 0xc3, 6}},
      {"Zh==", {Fault::LastSymbol, 1, 'h', 2}},            // unused bits set
      {"Zm9=", {Fault::LastSymbol, 2, '9', 3}},
  };
  for (const auto& [text, want] : cases) {
    auto d = decode(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error(), want) << text;
    auto c = check(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error(), want) << text;
    std::vector<std::uint8_t> kept = {1, 2};
    ASSERT_FALSE(decode_append(text, kept)) << text;
    EXPECT_EQ(kept, (std::vector<std::uint8_t>{1, 2})) << text;
  }
}

// Long texts go through the wide path: a bad symbol anywhere, including inside a wide
// block and in the scalar rest after it, is found at its own offset, and every byte value
// in every lane position is judged as the alphabet says.
TEST(Base64, WidePathAgreesWithTheAlphabetInEveryLane) {
  const auto data = random_bytes(3000, 7);
  const std::string text = encode(data);
  auto d = decode(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, data);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{255}, std::size_t{2001},
                         text.size() - 5}) {
    for (int b = 0; b < 256; ++b) {
      std::string changed = text;
      changed[at] = static_cast<char>(b);
      const bool symbol = alphabet.find(static_cast<char>(b)) != std::string_view::npos;
      auto r = decode(changed);
      if (symbol) {
        ASSERT_TRUE(r) << at << " " << b;
        EXPECT_EQ(encode(*r), changed);
      } else {
        ASSERT_FALSE(r) << at << " " << b;
        // A "=" ends the data there, so the symbol after it is the one out of place.
        EXPECT_EQ(r.error().offset, b == '=' ? at + 1 : at) << at << " " << b;
        EXPECT_FALSE(check(changed));
      }
    }
  }
}

TEST(Base64, RoundTripsEveryLengthAroundTheWideBlocks) {
  for (std::size_t n = 0; n < 200; ++n) {
    const auto data = random_bytes(n, static_cast<unsigned>(n));
    const auto text = encode(data);
    EXPECT_EQ(text.size(), encoded_length(n));
    auto back = decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data);
    EXPECT_EQ(decoded_length(text), n);
  }
  std::string appended = "x";
  encode_append(bytes_of("foo"), appended);
  EXPECT_EQ(appended, "xZm9v");
}

}  // namespace
}  // namespace qm::base64
