#include "relay_wire/payload.hpp"

#include <cstdio>

#include "client/core/base/base64.hpp"
#include "client/core/json/json_sorted.hpp"

namespace qm::json {

bool Codec<relay::Base64Text>::read(const Value& v, relay::Base64Text& out, std::string& fault) {
  if (!v.is_string()) {
    fault = invalid_type(v, "a string");
    return false;
  }
  std::string_view text = v.as_string();
  out = relay::Base64Text{};
  // Decoded already while the message was scanned, when it was canonical and not too long.
  if (detail::take_decoded_base64(text, out.bytes)) {
    out.decoded_len = out.bytes.size();
    return true;
  }
  auto keep_fault = [&](std::string f) {
    out.bytes = {};
    out.fault = std::move(f);
    out.invalid_text.assign(text);
    return true;
  };
  if (text.size() % 4 != 0) return keep_fault(relay::base64_fault_text(text, {}));
  std::size_t n = base64::decoded_length(text);
  if (n > relay::kMaxFrameBytes) {
    // Too long to be a frame: settle its validity and length without decoding it.
    auto checked = base64::check(text);
    if (!checked) return keep_fault(relay::base64_fault_text(text, checked.error()));
    out.decoded_len = *checked;
    return true;
  }
  auto decoded = base64::decode_append(text, out.bytes);
  if (!decoded) return keep_fault(relay::base64_fault_text(text, decoded.error()));
  out.decoded_len = out.bytes.size();
  return true;
}

void Codec<relay::Base64Text>::write(Writer& w, const relay::Base64Text& t) {
  if (t.fault) {
    w.string(t.invalid_text);
  } else if (t.bytes.size() == t.decoded_len) {
    w.string(base64::encode(t.bytes));
  } else {
    // An oversize text kept only its length; zero bytes of that length stand in for it.
    w.string(base64::encode(relay::Bytes(t.decoded_len, 0)));
  }
}

}  // namespace qm::json

namespace qm::relay {

std::string base64_fault_text(std::string_view text, const base64::Error& e) {
  if (text.size() % 4 != 0) return "invalid length " + std::to_string(text.size());
  switch (e.fault) {
    case base64::Fault::Symbol:
      // A symbol after the first "=" means the padding stood where data belongs.
      if (e.padding_at < e.offset) break;
      {
        char buf[64];
        std::snprintf(buf, sizeof buf, "invalid byte 0x%02x at offset %zu", static_cast<unsigned>(e.byte), e.offset);
        return buf;
      }
    case base64::Fault::Length:
    case base64::Fault::Padding:
      break;
    case base64::Fault::LastSymbol:
      return "invalid last symbol at offset " + std::to_string(e.offset);
  }
  return "invalid padding at offset " + std::to_string(e.padding_at);
}

std::string_view payload_tag(const QelRelayWirePayload& p) { return json::union_table<QelRelayWirePayload>.names[p.index()]; }

Result<QelRelayWireMessage, RelayRouteError> parse_relay_wire_message(std::string_view text, std::uint64_t max_bytes) {
  if (text.size() > max_bytes) return Err{RelayRouteError{route::WireMessageTooLarge{text.size(), max_bytes}}};
  // Fault texts go to logs: they describe a string by its length, never by its content.
  json::UnquotedStrings quiet;
  // Frame, chunk and clipboard bytes come as arrays of numbers: held one byte per item,
  // not one tree node per item, so a message near the size limit costs about its own size.
  json::ParseOptions options;
  options.pack_byte_arrays = true;
  // Frame texts are decoded in the same pass that scans them.
  options.base64_key = "payload_b64";
  options.base64_max_bytes = kMaxFrameBytes;
  auto msg = json::read_text<QelRelayWireMessage>(text, options);
  json::detail::clear_decoded_base64();
  if (!msg) return Err{invalid_wire_message(msg.error().text())};
  return std::move(msg).value();
}

std::string encode_relay_wire_message(const QelRelayWireMessage& msg) { return json::to_text(msg); }

std::string write_outbound_relay_message(const QelRelayWireMessage& msg) { return json::to_text_sorted(msg); }

}  // namespace qm::relay
