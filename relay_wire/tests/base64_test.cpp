/*
 * Exercises the codec's encode, decode, check and decoded_length against one another. Known
 * vectors fix the alphabet and padding, a table of refused texts fixes the wording and precedence
 * of faults, and generated data covers long inputs and lengths from 0 to 199. Wherever a text is
 * refused, check has to refuse it as decode does, since it judges the same text without handing
 * back bytes.
 */
#include "relay_wire/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qm::relay::base64 {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : vectors) {
    EXPECT_EQ(encode(bytes_of(plain)), text);
    auto d = decode(text);
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(*d, bytes_of(plain));
    // The length follows from the text and its padding alone: "Zg==" is one group of four with two
    // pads, so 3 - 2 = 1 byte.
    EXPECT_EQ(decoded_length(text), plain.size());
    ASSERT_TRUE(check(text));
    EXPECT_EQ(*check(text), plain.size());
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  // Length is judged before content: "Zm9v\nYmFy" has 9 characters and fails for that, not for its
  // line break. In "Zh==" the h stands for 33, binary 100001, whose low four bits belong to no
  // byte and must be zero; g, which is 32, is the accepted spelling.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid length 2"},                          // padding left off
      {"Zm9vYg", "invalid length 6"},
      {"Zm9v\nYmFy", "invalid length 9"},
      {"Zm9v\nYmF", "invalid byte 0x0a at offset 4"},      // a line break inside
      {"Zm9v YmF", "invalid byte 0x20 at offset 4"},
      {"Zm-v", "invalid byte 0x2d at offset 2"},           // the URL-safe alphabet is not ours
      {"Zm_vZm9v", "invalid byte 0x5f at offset 2"},
      {"Zh==", "invalid last symbol at offset 1"},         // unused bits set
      {"Zm9=", "invalid last symbol at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"Zg=a", "invalid padding at offset 2"},
      {"Zg==Zm9v", "invalid padding at offset 2"},         // padding before the end
      {"====", "invalid padding at offset 0"},
  };
  for (auto [text, fault] : cases) {
    auto d = decode(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error(), fault) << text;
    auto c = check(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error(), fault) << text;
  }
}

TEST(Base64, BadSymbolFoundInEveryPositionOfLongText) {
  std::vector<std::uint8_t> data(3000);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::string text = encode(data);
  auto d = decode(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, data);
  // 3000 bytes encode to 4000 characters. The offsets take the first one, both sides of 256, one
  // in the middle and 3995, the end of the last group but one.
  for (std::size_t at : {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{2001}, text.size() - 5}) {
    std::string bad = text;
    bad[at] = '*';
    auto r = decode(bad);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error(), "invalid byte 0x2a at offset " + std::to_string(at));
    EXPECT_FALSE(check(bad));
  }
}

TEST(Base64, RoundTripsEveryLengthMod3) {
  std::mt19937 rng(11);
  // Zero is included, so the empty input has to survive the round trip too.
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    auto text = encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
}

}  // namespace
}  // namespace qm::relay::base64
