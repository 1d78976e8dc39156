/*
 * Converts clipboard content to and from a small tagged JSON object. On the way out, content is
 * Base64-encoded into a ClipboardEnvelope and then written as JSON; on the way in, a payload is
 * read into a private wire variant whose alternative gives the kind. Error texts from the JSON
 * reader go through redact_reader_error before they are returned.
 */
#include "client/core/clipboard/envelope.hpp"

#include <algorithm>
#include <variant>

#include "client/core/base/base64.hpp"

namespace qm::clipboard {

namespace {

struct TextWire {
  std::string bytes;
};
struct PngWire {
  std::string bytes;
};
// TextWire and PngWire hold the same field but must stay distinct types: read_clipboard_envelope
// selects the alternative by type, which std::variant allows only for a type that occurs once.
struct EnvelopeWire : std::variant<TextWire, PngWire> {
  using variant::variant;
};

constexpr auto json_record(json::For<TextWire>) {
  return json::record<TextWire>("Text", json::field<&TextWire::bytes>("bytes"));
}
constexpr auto json_record(json::For<PngWire>) {
  return json::record<PngWire>("Png", json::field<&PngWire::bytes>("bytes"));
}
// Text comes first here and in the variant; identify_clipboard_envelope_kind turns index 0
// straight into EnvelopeKind::Text, so the order must stay.
constexpr auto json_union(json::For<EnvelopeWire>) {
  return json::tagged_union<EnvelopeWire>("ClipboardEnvelope", "kind", "text", "png");
}

constexpr std::string_view kUnknownVariant = "unknown variant `";

// Length of the content of a debug-quoted string that starts at q[0] == '"'; sets `end`
// to the index after the closing quote, or returns false when there is none.
bool quoted_length(std::string_view q, std::size_t& end, std::size_t& length) {
  length = 0;
  for (std::size_t i = 1; i < q.size(); ++i) {
    if (q[i] == '"') {
      end = i + 1;
      return true;
    }
    if (q[i] == '\\' && i + 1 < q.size()) {
      ++i;
      if (q[i] == 'u') {
        while (i < q.size() && q[i] != '}') ++i;
      }
    }
    ++length;
  }
  return false;
}

}  // namespace

std::string redact_reader_error(std::string_view m) {
  // Unknown variant: the name ends at the last "`, expected " (the expectation after it
  // lists fixed names only and never holds that sequence).
  if (m.starts_with(kUnknownVariant)) {
    // The last match is taken because the name comes from the input and may hold this sequence
    // itself. For the name Text the prefix is 17 long and name_end is 21, which gives "unknown
    // variant of 4 bytes".
    std::size_t name_end = m.rfind("`, expected ");
    if (name_end == std::string_view::npos) name_end = m.rfind("`, there are no variants");
    // The lower bound keeps the subtraction below from wrapping when the match overlaps the
    // prefix's own backquote.
    if (name_end != std::string_view::npos && name_end >= kUnknownVariant.size()) {
      std::string out = "unknown variant of ";
      out += std::to_string(name_end - kUnknownVariant.size());
      out += " bytes";
      out += m.substr(name_end + 1);
      return out;
    }
  }
  std::string out;
  std::size_t i = 0;
  while (i < m.size()) {
    const std::size_t at = m.find("string \"", i);
    if (at == std::string_view::npos) break;
    std::size_t end = 0, length = 0;
    // The offset 7 skips "string " and lands on the opening quote; `end` is relative to that
    // quote, hence the sum when `i` moves on.
    if (!quoted_length(m.substr(at + 7), end, length)) break;
    out += m.substr(i, at - i);
    out += "string of " + std::to_string(length) + " bytes";
    i = at + 7 + end;
  }
  out += m.substr(i);
  return out;
}

ClipboardEnvelope text_envelope(std::string_view utf8) {
  return {EnvelopeKind::Text, base64::encode({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()})};
}

ClipboardEnvelope png_envelope(std::span<const std::uint8_t> png) { return {EnvelopeKind::Png, base64::encode(png)}; }

std::string serialize_clipboard_envelope(const ClipboardEnvelope& e) {
  std::string out;
  // The text form adds 26 characters around the Base64 and the png form 25, so 32 spares a
  // reallocation.
  out.reserve(std::max<std::size_t>(128, e.bytes.size() + 32));
  json::Writer w(out);
  w.begin_object();
  w.key("kind").string(e.kind == EnvelopeKind::Text ? "text" : "png");
  w.key("bytes").string(e.bytes);
  w.end_object();
  return out;
}

Result<ClipboardEnvelope, std::string> read_clipboard_envelope(std::string_view payload) {
  auto wire = json::read_text<EnvelopeWire>(payload);
  if (!wire) return Err{redact_reader_error(wire.error().text())};
  if (auto* t = std::get_if<TextWire>(&*wire)) return ClipboardEnvelope{EnvelopeKind::Text, std::move(t->bytes)};
  return ClipboardEnvelope{EnvelopeKind::Png, std::move(std::get<PngWire>(*wire).bytes)};
}

Result<EnvelopeKind, std::string> identify_clipboard_envelope_kind(const json::Value& kind) {
  const auto& table = json::union_table<EnvelopeWire>;
  json::detail::TagTable spec{table.tag_key, table.names, false, table.name};
  std::size_t index = 0;
  std::string fault;
  if (!json::detail::match_tag(kind, spec, index, fault)) return Err{redact_reader_error(fault)};
  return index == 0 ? EnvelopeKind::Text : EnvelopeKind::Png;
}

}  // namespace qm::clipboard
