// Fuzzes the chat receiver's reading of a channel-9 payload: any bytes give an entry, with
// texts that are valid UTF-8 and a message of at most 4000 characters.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/core/base/env.hpp"
#include "client/core/chat/chat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ChatEntry e = qm::chat_entry_from_payload(std::span<const std::uint8_t>(data, size));
  if (!e.inbound) std::abort();
  if (!qm::is_valid_utf8(e.from) || !qm::is_valid_utf8(e.to) || !qm::is_valid_utf8(e.text)) std::abort();
  std::size_t chars = 0;
  for (unsigned char c : e.text) chars += (c & 0xC0) != 0x80;
  if (chars > qm::kChatTextMaxChars) std::abort();
  return 0;
}
