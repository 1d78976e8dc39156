#pragma once
// Standard Base64 (RFC 4648 section 4), written with "=" padding and no line breaks, read
// strictly: padding present and canonical, unused bits zero, nothing else accepted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::clipboard {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qm::clipboard
