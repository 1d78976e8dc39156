#pragma once
// The channel-3 clipboard envelope: one text or PNG image, as a compact JSON object whose
// content is Base64:
//   {"kind":"text","bytes":"aGk="}   {"kind":"png","bytes":"iVBORw0K..."}
// Read tolerantly as to members (any order, unknown ones skipped, the array form
// ["text","aGk="] too) and strictly as to types; a duplicate "kind" or "bytes" is refused.
// Decoding `bytes` is the caller's business (base64::decode in client/core/base).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/core/json/json.hpp"
#include "client/core/base/result.hpp"

namespace qm::clipboard {

enum class EnvelopeKind : std::uint8_t { Text, Png };

struct ClipboardEnvelope {
  EnvelopeKind kind = EnvelopeKind::Text;
  std::string bytes;  // Base64
  friend bool operator==(const ClipboardEnvelope&, const ClipboardEnvelope&) = default;
};

ClipboardEnvelope text_envelope(std::string_view utf8);
ClipboardEnvelope png_envelope(std::span<const std::uint8_t> png);

std::string serialize_clipboard_envelope(const ClipboardEnvelope& e);

// The error is the JSON reader's text with every string value replaced by its length, so
// it can be logged without carrying clipboard content.
Result<ClipboardEnvelope, std::string> read_clipboard_envelope(std::string_view payload);

// "text" or "png", exactly; another string is an unknown-variant error, another value a
// type error.
Result<EnvelopeKind, std::string> identify_clipboard_envelope_kind(const json::Value& kind);

// Rewrites a reader error so that no string value of the input survives in it: a
// described string becomes "string of N bytes" and an unknown variant's name its length.
std::string redact_reader_error(std::string_view message);

}  // namespace qm::clipboard
