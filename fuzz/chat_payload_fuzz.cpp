// Fuzzes the chat receiver's reading of a channel-9 payload: any bytes give an entry, with
// texts that are valid UTF-8, a message of at most 4000 characters and names of at most
// 256 and the "…" that marks a cut.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/core/base/env.hpp"
#include "client/core/chat/chat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ChatEntry e = qm::chat_entry_from_payload(std::span<const std::uint8_t>(data, size));
  if (!e.inbound) std::abort();
  if (!qm::is_valid_utf8(e.from) || !qm::is_valid_utf8(e.to) || !qm::is_valid_utf8(e.text)) std::abort();
  auto chars = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  if (chars(e.text) > qm::kChatTextMaxChars) std::abort();
  if (chars(e.from) > qm::kChatNameMaxChars + 1 || chars(e.to) > qm::kChatNameMaxChars + 1) std::abort();
  return 0;
}
