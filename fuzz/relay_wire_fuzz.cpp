// Fuzzes the relay envelope parser with the payload decoder. Whatever parses must write
// back to text that parses to the same message, and decoding the two must agree: the same
// event, or the same error text. Every fault must have a text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "relay_wire/event.hpp"

using namespace qm::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = parse_relay_wire_message(text);
  if (!msg) {
    if (msg.error().text().empty()) std::abort();
    return 0;
  }
  std::string written = encode_relay_wire_message(*msg);
  auto back = parse_relay_wire_message(written);
  if (!back) {
    std::fprintf(stderr, "relay_wire_fuzz: written message does not parse: %s\n", back.error().text().c_str());
    std::abort();
  }
  if (!(*back == *msg)) {
    std::fprintf(stderr, "relay_wire_fuzz: message changed on the way back\n");
    std::abort();
  }
  if (encode_relay_wire_message(*back) != written) std::abort();
  // The outbound form (keys sorted) reads back, and sorting is settled after one pass. (A
  // free JSON value inside, such as a diagnostics body, comes back in its sorted order.)
  const std::string sorted = write_outbound_relay_message(*msg);
  auto outbound = parse_relay_wire_message(sorted);
  if (!outbound || write_outbound_relay_message(*outbound) != sorted) std::abort();
  auto first = decode_relay_payload(std::move(msg->message));
  auto second = decode_relay_payload(std::move(back->message));
  if (first.ok() != second.ok()) std::abort();
  if (first.ok()) {
    if (!(*first == *second) || event_kind(*first).empty()) std::abort();
  } else if (first.error().text() != second.error().text() || first.error().text().empty()) {
    std::abort();
  }
  return 0;
}
