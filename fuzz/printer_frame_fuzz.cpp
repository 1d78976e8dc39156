// Fuzzes the session link's reading of a channel-2 payload: a frame that parses encodes
// again and parses back to the same kind, and every refusal has a text.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/core/printing/printer_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = qm::parse_printer_frame(std::span<const std::uint8_t>(data, size));
  if (!frame) {
    if (frame.error().text().empty()) std::abort();
    return 0;
  }
  auto bytes = qm::encode_printer_frame(*frame);
  if (!bytes) std::abort();
  auto back = qm::parse_printer_frame(*bytes);
  if (!back || back->op() != frame->op()) std::abort();
  auto again = qm::encode_printer_frame(*back);
  if (!again || *again != *bytes) std::abort();
  return 0;
}
