// Pasted and typed text as any bytes: decoding never crashes and loses no byte
// silently (every character re-encodes, broken sequences as U+FFFD), no character's
// keysym is a function keysym, and the file-list test of a paste answers without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/native/session/keysyms.hpp"
#include "client/native/session/session_view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto chars = qm::native::utf8_chars(text);
  if (chars.size() > size) std::abort();
  if (!text.empty() && chars.empty()) std::abort();
  for (char32_t c : chars) {
    const std::uint32_t ks = qm::native::keysym_for_char(c);
    if (ks >= 0xFF00 && ks <= 0xFFFF) std::abort();
    if (qm::native::utf8_chars(qm::native::utf8_of(c)).front() != c) std::abort();
  }
  (void)qm::native::is_file_list_paste(text);
  return 0;
}
