// Any bytes as a text to draw in reading order: it keeps its line feeds; a paragraph (a
// line of it) that needs no reordering comes out as it went in, a reordered one as valid
// UTF-8 (broken bytes as U+FFFD) with every character of it but the directional controls
// and U+FEFF (mirrored and Arabic ones may change), two joined into one ligature at most,
// so no fewer than half as many; the lines of a paragraph broken anywhere come out one
// for one, none with more characters than it had. Its control characters made visible,
// it holds no C0 byte but its line feeds and tabs. Set as a peer's text inside the
// client's words, whatever it holds leaves them in place: the first line drawn begins
// with the client's first word, the last ends with its last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/utf8.hpp"
#include "client/native/ui/bidi.hpp"

namespace {

// Drawing nothing: the directional controls, and U+FEFF (the filler a ligature leaves).
bool is_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

// What drawing may make of `in` characters: as many, or fewer where letters joined into
// ligatures, two at most to one.
bool joined_count(std::size_t out, std::size_t in) { return out <= in && out * 2 >= in; }

std::size_t shown_chars(std::string_view s) {
  std::size_t n = 0;
  for (char32_t c : qm::utf8::decode_all(s)) n += is_control(c) ? 0 : 1;
  return n;
}

std::vector<std::string_view> paragraphs(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(s.find('\n', start), s.size());
    out.push_back(s.substr(start, end - start));
    if (end == s.size()) return out;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = native::ui::visual_order(text);
  const std::vector<std::string_view> in = paragraphs(text), out = paragraphs(shown);
  if (in.size() != out.size()) std::abort();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (!native::ui::needs_reordering(in[i])) {
      if (out[i] != in[i]) std::abort();
    } else if (!is_valid_utf8(out[i]) || !joined_count(shown_chars(out[i]), shown_chars(in[i]))) {
      std::abort();
    }
  }

  // The first paragraph, broken at character boundaries every few characters as the
  // first byte says.
  const std::string_view paragraph = text.substr(0, std::min(text.find('\n'), text.size()));
  const std::size_t every = size > 0 ? 1 + data[0] % 7 : 1;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < paragraph.size();) {
    std::size_t end = at;
    for (std::size_t i = 0; i < every && end < paragraph.size(); ++i) end += utf8::decode(paragraph.substr(end)).size;
    lines.push_back(paragraph.substr(at, end - at));
    at = end;
  }
  const std::vector<std::string> drawn = native::ui::visual_lines(paragraph, lines);
  if (drawn.size() != lines.size()) std::abort();
  std::size_t drawn_total = 0, total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A ligature's two letters may fall on two lines: the first line draws it.
    if (shown_chars(drawn[i]) > shown_chars(lines[i])) std::abort();
    drawn_total += shown_chars(drawn[i]);
    total += shown_chars(lines[i]);
  }
  if (!joined_count(drawn_total, total)) std::abort();

  // A peer's text between the client's words.
  const std::string composed = native::ui::visual_order("Name: " + native::ui::isolated(text) + " (ok)");
  if (!composed.starts_with("Name: ") || !composed.ends_with(" (ok)")) std::abort();

  // Its control characters made visible: the line feeds and tabs kept, no other C0 byte
  // or DEL left.
  std::string storage;
  const std::string_view visible = native::ui::visible_controls(text, storage);
  if (std::count(visible.begin(), visible.end(), '\n') != std::count(text.begin(), text.end(), '\n')) std::abort();
  for (const char c : visible) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) std::abort();
  }
  return 0;
}
