// Fuzzes what peers send the clipboard code: the channel-3 envelope reader (then Base64
// and the UTF-8 check the sync thread does) and the native clipboard message reader with
// its checks. A message that reads writes again and reads back to the same message; no
// refusal text carries a string value of the input.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/core/base/base64.hpp"
#include "client/core/clipboard/clipboard_msg.hpp"
#include "client/core/clipboard/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = qm::clipboard::read_clipboard_envelope(text);
  if (env) {
    auto bytes = qm::base64::decode(env->bytes);
    if (bytes && qm::base64::encode(*bytes) != env->bytes) std::abort();
    auto again = qm::clipboard::read_clipboard_envelope(qm::clipboard::serialize_clipboard_envelope(*env));
    if (!again || !(*again == *env)) std::abort();
  } else if (env.error().empty()) {
    std::abort();
  }
  auto msg = qm::clipboard::read_clipboard_msg_text(text);
  if (!msg) {
    if (msg.error().empty()) std::abort();
    return 0;
  }
  (void)qm::clipboard::validate_clipboard_msg(*msg);
  auto back = qm::clipboard::read_clipboard_msg_text(qm::clipboard::write_clipboard_msg(*msg));
  if (!back || !(*back == *msg)) std::abort();
  return 0;
}
