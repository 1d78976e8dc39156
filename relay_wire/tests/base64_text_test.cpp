// The relay's wording of a refused Base64 text ("capture_frame payload_b64 decode failed:
// {}"). The codec itself is tested in client/core/base.
#include <gtest/gtest.h>

#include "client/core/base/base64.hpp"
#include "relay_wire/payload.hpp"

namespace qm::relay {
namespace {

std::string fault_of(std::string_view text) {
  auto d = base64::decode(text);
  if (d) return "accepted";
  return base64_fault_text(text, d.error());
}

TEST(RelayBase64, DescribesEveryNonCanonicalText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid length 2"},                          // padding left off
      {"Zm9vYg", "invalid length 6"},
      {"Zm9v\nYmFy", "invalid length 9"},                  // the length comes first
      {"Zm9v\nYmF", "invalid byte 0x0a at offset 4"},      // a line break inside
      {"Zm9v YmF", "invalid byte 0x20 at offset 4"},
      {"Zm-v", "invalid byte 0x2d at offset 2"},           // the URL-safe alphabet is not ours
      {"Zm_vZm9v", "invalid byte 0x5f at offset 2"},
      {"Zh==", "invalid last symbol at offset 1"},         // unused bits set
      {"Zm9=", "invalid last symbol at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"Zg=a", "invalid padding at offset 2"},
      {"Zg=*", "invalid padding at offset 2"},
      {"Zg==Zm9v", "invalid padding at offset 2"},         // padding before the end
      {"Zm9v====", "invalid padding at offset 4"},
      {"====", "invalid padding at offset 0"},
      {"Zm9vYmFy", "accepted"},
  };
  for (auto [text, fault] : cases) EXPECT_EQ(fault_of(text), fault) << text;
}

TEST(RelayBase64, BadSymbolFoundInEveryPositionOfLongText) {
  std::vector<std::uint8_t> data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string text = base64::encode(data);
  for (std::size_t at : {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{2001}, text.size() - 5}) {
    std::string bad = text;
    bad[at] = '*';
    EXPECT_EQ(fault_of(bad), "invalid byte 0x2a at offset " + std::to_string(at));
  }
}

}  // namespace
}  // namespace qm::relay
