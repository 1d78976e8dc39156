/*
 * Turns the bytes of one audio payload into a checked frame, or into the text of the first thing
 * wrong with it. accept_audio_frame chains reading, the structural checks and the format check,
 * and stops at the first failure. Reading moves one cursor over the text with DirectScan; when a
 * step returns false, the half-filled frame is dropped and the general reader starts again from
 * the first byte. The scan can therefore give up anywhere without undoing its work, but must not
 * accept what the general reader would refuse.
 */
#include "client/core/audio/audio_frame.hpp"

#include <algorithm>
#include <limits>

#include "client/core/json/json_parse.hpp"

namespace qm::audio {

namespace {

// Nesting the direct scan follows inside a skipped member before it hands over: well
// below the JSON reader's own limit, so that limit is always the general reader's call.
constexpr int kDirectMaxDepth = 64;

// The four blanks JSON allows. std::isspace would also take vertical tab and form feed, which JSON
// refuses.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// What may not follow the digits of a plain integer.
bool continues_number(char c) { return is_digit(c) || c == '.' || c == 'e' || c == 'E'; }

// The direct scan. Every step returns false as soon as the text leaves the shapes it
// knows; it never reports faults, the general reader does.
class DirectScan {
 public:
  // Keeps pointers into the text, not a copy, so the text must outlive the scan.
  explicit DirectScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool frame(AudioFrame& out) {
    ws();
    if (p_ == end_) return false;
    bool ok = false;
    if (*p_ == '{') {
      ok = object_form(out);
    } else if (*p_ == '[') {
      ok = array_form(out);
    }
    if (!ok) return false;
    ws();
    // Only blanks may follow the value: a trailing "x" leaves the cursor short of the end, and the
    // text goes to the general reader.
    return p_ == end_;
  }

 private:
  void ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }
  bool lit(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Reads a plain decimal number that fits U and writes out only on success. The limit comes from
  // the field's own type, so 256 is refused for channels but fits sample_rate.
  template <class U>
  bool unsigned_number(U& out) {
    constexpr std::uint64_t max = std::numeric_limits<U>::max();
    if (p_ == end_ || !is_digit(*p_)) return false;
    std::uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        // Tests before multiplying, so v never passes max or wraps. For a uint8_t and "256": v is
        // 25, d is 6, and (255 - 6) / 10 is 24, so it is refused; with "255" the bound is 25 and
        // the digit is taken.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
        ++p_;
      }
    }
    // Catches "01", since a leading zero is taken alone, and also "1.5" and "1e3", whose first
    // digits would otherwise pass as a whole number.
    if (p_ != end_ && continues_number(*p_)) return false;
    out = static_cast<U>(v);
    return true;
  }

  // A string of plain ASCII without escapes; anything else is the general reader's.
  bool plain_string(std::string_view& out) {
    if (!lit('"')) return false;
    const char* start = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      // The result is a view of the raw text, so an escape, which would need decoding, cannot be
      // represented.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }

  bool codec(AudioCodec& out) {
    std::string_view name;
    if (!plain_string(name)) return false;
    if (name == "pcm_s16le") {
      out = AudioCodec::PcmS16le;
    } else if (name == "opus") {
      out = AudioCodec::Opus;
    } else {
      return false;
    }
    return true;
  }

  // The hot loop: integers 0 to 255 separated by commas.
  bool bytes(std::vector<std::uint8_t>& out) {
    if (!lit('[')) return false;
    out.clear();
    // Each element takes at least two characters, so this never reserves more than the
    // text could fill.
    out.reserve(static_cast<std::size_t>(end_ - p_) / 2 + 1);
    ws();
    if (lit(']')) return true;
    for (;;) {
      if (p_ == end_) return false;
      unsigned v = 0;
      if (*p_ == '0') {
        ++p_;
      } else {
        int n = 0;
        while (p_ != end_ && is_digit(*p_)) {
          // Three digits keep v at 999 or less, so the range test below sees the true value
          // however long the digit run is.
          if (++n > 3) return false;
          v = v * 10 + static_cast<unsigned>(*p_ - '0');
          ++p_;
        }
        // No digit at all means a minus sign, some other character, or the "]" after a trailing
        // comma as in "[1,]".
        if (n == 0 || v > 255) return false;
      }
      if (p_ != end_ && continues_number(*p_)) return false;
      out.push_back(static_cast<std::uint8_t>(v));
      // A comma directly after the number is taken without looking for blanks first; the slower
      // branch handles "1 ," and the closing bracket.
      if (p_ != end_ && *p_ == ',') {
        ++p_;
      } else {
        ws();
        if (lit(']')) return true;
        if (!lit(',')) return false;
      }
      ws();
    }
  }

  // Skips the value of a member the frame does not have, after checking with the JSON
  // reader that it is well-formed.
  bool skip_value() {
    const char* start = p_;
    if (p_ == end_) return false;
    if (*p_ == '{' || *p_ == '[') {
      int depth = 0;
      while (p_ != end_) {
        const char c = *p_;
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++p_;
        // Counts brackets without matching their kinds, so "[}" also comes back to depth 0; the
        // parse at the end refuses it. Strings are stepped over whole above, so the brackets in
        // {"b":"]}"} are not counted.
        if (c == '{' || c == '[') {
          if (++depth > kDirectMaxDepth) return false;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return false;
    } else if (*p_ == '"') {
      if (!skip_string()) return false;
    } else {
      while (p_ != end_ && !is_ws(*p_) && *p_ != ',' && *p_ != '}' && *p_ != ']') ++p_;
    }
    // The steps above only find where the value ends. This judges it: "tru" is cut out as one word
    // and fails here.
    return json::parse(std::string_view(start, static_cast<std::size_t>(p_ - start))).ok();
  }

  // Expects the cursor on the opening quote and leaves it just after the closing one.
  bool skip_string() {
    ++p_;  // the opening quote
    while (p_ != end_) {
      if (*p_ == '\\') {
        // A backslash takes the next character with it, so \" does not end the string. If it is
        // the last character the step is 1, which keeps the cursor from passing the end.
        p_ += (end_ - p_ >= 2) ? 2 : 1;
        continue;
      }
      if (*p_++ == '"') return true;
    }
    return false;
  }

  // Takes the members in any order, with one bit in seen for each of the seven fields. once() runs
  // before the value is read, so a repeated key stops the scan at once.
  bool object_form(AudioFrame& out) {
    ++p_;  // '{'
    unsigned seen = 0;
    auto once = [&seen](unsigned bit) {
      if (seen & bit) return false;  // a duplicate: the general reader names it
      seen |= bit;
      return true;
    };
    ws();
    if (lit('}')) return false;  // every field is required
    for (;;) {
      std::string_view key;
      if (!plain_string(key)) return false;
      ws();
      if (!lit(':')) return false;
      ws();
      bool ok = false;
      if (key == "payload") {
        ok = once(1u << 6) && bytes(out.payload);
      } else if (key == "seq") {
        ok = once(1u << 0) && unsigned_number(out.seq);
      } else if (key == "codec") {
        ok = once(1u << 1) && codec(out.codec);
      } else if (key == "sample_rate") {
        ok = once(1u << 2) && unsigned_number(out.sample_rate);
      } else if (key == "channels") {
        ok = once(1u << 3) && unsigned_number(out.channels);
      } else if (key == "samples_per_channel") {
        ok = once(1u << 4) && unsigned_number(out.samples_per_channel);
      } else if (key == "payload_len") {
        ok = once(1u << 5) && unsigned_number(out.payload_len);
      } else {
        ok = skip_value();
      }
      if (!ok) return false;
      ws();
      if (lit('}')) break;
      if (!lit(',')) return false;
      // The next turn needs a quoted key, so a comma before "}" is refused.
      ws();
    }
    // 0x7F is bits 0 to 6 all set; a missing field leaves its bit clear. A new required field
    // needs a new bit here as well as its own branch.
    return seen == 0x7F;
  }

  // Values carry no names here, so their order must stay that of the fields in json_record. The ||
  // chain reads them left to right and stops at the first failure; too few values fail at a
  // separator, and an eighth fails at the closing bracket.
  bool array_form(AudioFrame& out) {
    ++p_;  // '['
    auto sep = [this] {
      ws();
      if (!lit(',')) return false;
      ws();
      return true;
    };
    ws();
    if (!unsigned_number(out.seq) || !sep() || !codec(out.codec) || !sep() || !unsigned_number(out.sample_rate) ||
        !sep() || !unsigned_number(out.channels) || !sep() || !unsigned_number(out.samples_per_channel) || !sep() ||
        !unsigned_number(out.payload_len) || !sep() || !bytes(out.payload)) {
      return false;
    }
    ws();
    return lit(']');
  }

  const char* p_;
  const char* end_;
};

// A view of the same memory, usable only as long as the payload's bytes are.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The enumerator's value is the index, so the names in json_enum must stand in the order of
// AudioCodec: Opus is 0, PcmS16le is 1.
std::string_view codec_name(AudioCodec codec) { return json::enum_table<AudioCodec>.names[static_cast<std::size_t>(codec)]; }

std::string AudioFrameError::text() const {
  switch (kind) {
    case AudioFrameErrorKind::PayloadEmpty: return "audio frame payload is empty";
    case AudioFrameErrorKind::PayloadTooLarge:
      return "audio frame payload too large: " + std::to_string(actual) + " > " + std::to_string(kMaxAudioPayload);
    case AudioFrameErrorKind::SampleRateZero: return "audio frame sample_rate must be non-zero";
    case AudioFrameErrorKind::ChannelsZero: return "audio frame channels must be non-zero";
    case AudioFrameErrorKind::LengthMismatch:
      return "audio frame payload_len " + std::to_string(declared) + " does not match actual " + std::to_string(actual);
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

namespace detail {

std::optional<AudioFrame> read_audio_frame_direct(std::string_view text) {
  AudioFrame frame;
  if (!DirectScan(text).frame(frame)) return std::nullopt;
  return frame;
}

Result<AudioFrame, json::Error> read_audio_frame_general(std::string_view text) {
  json::ParseOptions options;
  options.pack_byte_arrays = true;  // frame bytes: one byte per item, not one tree node
  return json::read_text<AudioFrame>(text, options);
}

}  // namespace detail

Result<AudioFrame, json::Error> read_audio_frame(std::span<const std::uint8_t> payload) {
  const std::string_view text = as_text(payload);
  // frame is an optional, so the move is what hands its payload vector to the result instead of
  // copying it.
  if (auto frame = detail::read_audio_frame_direct(text)) return std::move(*frame);
  return detail::read_audio_frame_general(text);
}

// The order decides which text a frame with several faults gets: an empty payload is named before
// a zero rate, and the declared length is compared last.
Result<void, AudioFrameError> check_audio_frame(const AudioFrame& f) {
  const std::size_t actual = f.payload.size();
  if (actual == 0) return Err{AudioFrameError{AudioFrameErrorKind::PayloadEmpty}};
  if (actual > kMaxAudioPayload) return Err{AudioFrameError{AudioFrameErrorKind::PayloadTooLarge, 0, actual}};
  if (f.sample_rate == 0) return Err{AudioFrameError{AudioFrameErrorKind::SampleRateZero}};
  if (f.channels == 0) return Err{AudioFrameError{AudioFrameErrorKind::ChannelsZero}};
  if (f.payload_len != actual) return Err{AudioFrameError{AudioFrameErrorKind::LengthMismatch, f.payload_len, actual}};
  return {};
}

// The codec is tested first, so an Opus frame at 44100 Hz is refused for its codec and its rate is
// not mentioned.
Result<void, std::string> check_playable(const AudioFrame& f) {
  if (f.codec != AudioCodec::PcmS16le) return Err{"unsupported audio codec " + std::string(codec_name(f.codec))};
  if (f.sample_rate != kPlaybackRate || f.channels != kPlaybackChannels) {
    return Err{"unsupported audio format: " + std::to_string(f.sample_rate) + " Hz, " + std::to_string(f.channels) +
               " channel(s)"};
  }
  return {};
}

// Turns the different error types of the steps into one text. An Opus frame with no payload gives
// the empty-payload text, because the structure is checked before the format.
Result<AudioFrame, std::string> accept_audio_frame(std::span<const std::uint8_t> payload) {
  auto frame = read_audio_frame(payload);
  if (!frame) return Err{frame.error().text()};
  if (auto c = check_audio_frame(*frame); !c) return Err{c.error().text()};
  if (auto p = check_playable(*frame); !p) return Err{std::move(p.error())};
  return std::move(*frame);
}

}  // namespace qm::audio
