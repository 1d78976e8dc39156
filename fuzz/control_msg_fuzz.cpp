// Fuzzes parse_control_msg. Whatever parses must serialize and parse back to the same
// message, and every fault must have a text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "client/core/link/control_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = qm::parse_control_msg(std::span<const std::uint8_t>(data, size));
  if (!msg) {
    if (msg.error().text().empty()) std::abort();
    return 0;
  }
  auto bytes = qm::session_control_serializer(*msg);
  if (!bytes) std::abort();
  auto back = qm::parse_control_msg(std::span<const std::uint8_t>(*bytes));
  if (!back) {
    std::fprintf(stderr, "control_msg_fuzz: written message does not parse: %s\n", back.error().text().c_str());
    std::abort();
  }
  if (!(*back == *msg)) std::abort();
  auto again = qm::session_control_serializer(*back);
  if (*again != *bytes) std::abort();
  return 0;
}
