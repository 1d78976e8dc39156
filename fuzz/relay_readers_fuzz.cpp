// Fuzzes the relay's nested readers on their own: the diagnostics body (reader and
// validation), the shell message and event sets, the clipboard message set as the relay
// carries it (its own reading and writing of the clipboard records, and its checks), and
// the strict Base64 codec. Read values must write back and read again
// to the same value; Base64 must accept exactly what it writes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/core/json/json.hpp"
#include "client/core/base/base64.hpp"
#include "relay_wire/diag.hpp"
#include "relay_wire/payload.hpp"
#include "relay_wire/shell.hpp"

using namespace qm;
using namespace qm::relay;

namespace {

template <class T>
void round_trip(const json::Value& v) {
  auto first = json::read<T>(v);
  if (!first) {
    if (first.error().text().empty()) std::abort();
    return;
  }
  std::string text = json::to_text(*first);
  auto doc = json::parse(text);
  if (!doc) std::abort();
  auto again = json::read<T>(doc->root());
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = base64::decode(text);
  auto checked = base64::check(text);
  if (decoded.ok() != checked.ok()) std::abort();
  if (decoded) {
    if (base64::encode(*decoded) != text || *checked != decoded->size()) std::abort();
  } else if (decoded.error() != checked.error()) {
    std::abort();
  }

  json::UnquotedStrings quiet;
  auto doc = json::parse(text);
  if (!doc) return 0;
  const json::Value& root = doc->root();
  auto diag = parse_diag_message(root);
  if (diag) {
    auto valid = validate_diag_message(*diag);
    if (!valid && valid.error().text().empty()) std::abort();
    // Floats are the one lossy member (f32); compare what survives a second writing. A
    // number beyond the f32 range reads as infinity, which JSON writes as null: such a
    // message cannot be written back, and that is the only way the second reading may fail.
    std::string once = json::to_text(*diag);
    auto reread = json::parse(once);
    if (!reread) std::abort();
    auto again = parse_diag_message(reread->root());
    if (!again) {
      if (once.find("\"cpu_percent\":null") == std::string::npos) std::abort();
    } else if (json::to_text(*again) != once) {
      std::abort();
    }
  } else if (diag.error().empty()) {
    std::abort();
  }
  round_trip<QelShellMsg>(root);
  round_trip<QelShellEvent>(root);
  // The input as the clipboard message of a "clipboard_native" payload (the tree borrows
  // the text, so the text is kept).
  const std::string wrapped = R"({"byte_len":0,"native":)" + std::string(text) + "}";
  auto carried = json::parse(wrapped);
  if (!carried) return 0;
  round_trip<payload::ClipboardNative>(carried->root());
  if (auto native = json::read<payload::ClipboardNative>(carried->root())) {
    const char* fault = validate_carried_clipboard_msg(native->native);
    if (fault != nullptr && *fault == '\0') std::abort();
  }
  return 0;
}
