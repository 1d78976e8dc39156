#include "client/native/ui/bidi.hpp"

#include <fribidi.h>

#include <algorithm>
#include <climits>

#include "client/core/base/utf8.hpp"

namespace qm::native::ui {

namespace {

// The directional marks, embeddings, overrides and isolates: they steer the order and
// draw nothing.
bool is_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool steers_order(char32_t c) {
  if (is_control(c)) return true;
  const FriBidiCharType t = fribidi_get_bidi_type(c);
  return FRIBIDI_IS_RTL(t) && FRIBIDI_IS_STRONG(t);
}

// A paragraph's characters and the byte at which each begins (one more: its end).
struct Decoded {
  std::vector<FriBidiChar> chars;
  std::vector<std::size_t> at;
};

Decoded decode(std::string_view text) {
  Decoded d;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded c = utf8::decode(text.substr(i));
    d.chars.push_back(c.cp);
    d.at.push_back(i);
    i += c.size;
  }
  d.at.push_back(text.size());
  return d;
}

std::size_t char_index(const Decoded& d, std::size_t byte) {
  return static_cast<std::size_t>(std::lower_bound(d.at.begin(), d.at.end(), byte) - d.at.begin());
}

}  // namespace

bool needs_reordering(std::string_view text) {
  // Nothing below U+0590 steers the order, and every lead byte of it is below 0xD6.
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xD6; })) {
    return false;
  }
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Decoded c = utf8::decode(text.substr(i));
    if (c.valid && steers_order(c.cp)) return true;
    i += c.size;
  }
  return false;
}

std::vector<std::string> visual_lines(std::string_view paragraph, std::span<const std::string_view> lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  const Decoded d = decode(paragraph);
  const std::size_t n = d.chars.size();
  std::vector<FriBidiCharType> types(n);
  std::vector<FriBidiBracketType> brackets(n);
  std::vector<FriBidiLevel> levels(n);
  FriBidiParType base = FRIBIDI_PAR_ON;  // the first strong letter's
  bool ordered = n > 0 && n < static_cast<std::size_t>(INT_MAX);
  const auto len = static_cast<FriBidiStrIndex>(n);
  if (ordered) {
    fribidi_get_bidi_types(d.chars.data(), len, types.data());
    fribidi_get_bracket_types(d.chars.data(), len, types.data(), brackets.data());
    ordered = fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &base, levels.data()) != 0;
  }
  std::vector<FriBidiChar> shown = d.chars;
  if (ordered) {
    // Arabic letters take the form their neighbours ask for (the presentation forms the
    // fonts hold), in logical order, before the line is reordered.
    std::vector<FriBidiArabicProp> joining(n);
    fribidi_get_joining_types(d.chars.data(), len, joining.data());
    fribidi_join_arabic(types.data(), len, levels.data(), joining.data());
    fribidi_shape(FRIBIDI_FLAG_SHAPE_MIRRORING | FRIBIDI_FLAGS_ARABIC, levels.data(), len, joining.data(),
                  shown.data());
  }

  const char* const begin = paragraph.data();
  for (std::string_view line : lines) {
    const bool inside = line.data() >= begin && line.data() + line.size() <= begin + paragraph.size();
    if (!ordered || !inside) {
      out.emplace_back(line);
      continue;
    }
    const std::size_t first = char_index(d, static_cast<std::size_t>(line.data() - begin));
    const std::size_t last = char_index(d, static_cast<std::size_t>(line.data() - begin) + line.size());
    if (last > first &&
        fribidi_reorder_line(FRIBIDI_FLAG_REORDER_NSM, types.data(), static_cast<FriBidiStrIndex>(last - first),
                             static_cast<FriBidiStrIndex>(first), base, levels.data(), shown.data(), nullptr) == 0) {
      out.emplace_back(line);
      continue;
    }
    std::string& s = out.emplace_back();
    s.reserve(line.size());
    for (std::size_t i = first; i < last; ++i) {
      // A ligature's second letter is left as a filler that draws nothing.
      if (!is_control(shown[i]) && shown[i] != FRIBIDI_CHAR_FILL) append_utf8(s, shown[i]);
    }
  }
  return out;
}

std::string visual_order(std::string_view text) {
  if (!needs_reordering(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view paragraph = text.substr(start, end - start);
    const std::string_view whole[] = {paragraph};
    out += needs_reordering(paragraph) ? visual_lines(paragraph, whole).front() : std::string(paragraph);
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string isolated(std::string_view peer_text) {
  std::string out;
  out.reserve(peer_text.size() + 6);
  out += "\u2068";
  // The peer's own directional controls are left out: its PDI would close the isolate
  // early, its unclosed isolates would take ours, and its marks, embeddings and overrides
  // would turn its letters or the client's words. Each begins with 0xD8 (U+061C) or 0xE2.
  // A line feed ends the paragraph and the isolate with it: each line is isolated.
  for (std::size_t i = 0; i < peer_text.size();) {
    const auto b = static_cast<unsigned char>(peer_text[i]);
    if (b == '\n') {
      out += "\u2069\n\u2068";
      ++i;
      continue;
    }
    if (b != 0xD8 && b != 0xE2) {
      out += peer_text[i++];
      continue;
    }
    const utf8::Decoded c = utf8::decode(peer_text.substr(i));
    if (!c.valid || !is_control(c.cp)) out.append(peer_text.substr(i, c.size));
    i += c.size;
  }
  out += "\u2069";
  return out;
}

namespace {

// The bytes that begin a control character other than the line feed and the tab, or
// might: C0 and DEL are one byte; C1 (U+0080..U+009F) begins with 0xC2, U+0085 among
// them; the line and paragraph separators (U+2028, U+2029) with 0xE2.
bool may_begin_control(unsigned char b) { return (b < 0x20 && b != '\n' && b != '\t') || b == 0x7F || b == 0xC2 || b == 0xE2; }

// The length of the control character at the start of `s`, or 0.
std::size_t control_at(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return (b < 0x20 && b != '\n' && b != '\t') || b == 0x7F ? 1 : 0;
  if (s.size() < 2) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b == 0xC2) return b1 >= 0x80 && b1 <= 0x9F ? 2 : 0;
  if (b == 0xE2 && s.size() >= 3) return b1 == 0x80 && (s[2] == '\xA8' || s[2] == '\xA9') ? 3 : 0;
  return 0;
}

}  // namespace

std::string_view visible_controls(std::string_view text, std::string& storage) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (may_begin_control(static_cast<unsigned char>(text[i])) && control_at(text.substr(i)) > 0) break;
  }
  if (i == text.size()) return text;
  storage.assign(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t n = may_begin_control(static_cast<unsigned char>(text[i])) ? control_at(text.substr(i)) : 0;
    if (n == 0) {
      storage += text[i++];
      continue;
    }
    if (text[i] != '\r') storage += "\ufffd";
    i += n;
  }
  return storage;
}

}  // namespace qm::native::ui
