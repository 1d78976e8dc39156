#pragma once
// The glyphs the atlas's fonts lack, found and drawn off the GUI thread: in the embedded
// DejaVu first (its characters outside the atlas's ranges), then in the machine's fonts in
// the order fontconfig gives for a sans-serif face of the weight asked for. An emoji drawn
// as one (by default, or with U+FE0F after it) comes from the machine's colour emoji font
// before those, the one fontconfig gives for the family "emoji" where that is a colour
// one, as every desktop's text draws it. Which font
// draws a character is looked up once per weight and kept. fontconfig starts only when
// the embedded fonts lack a character, so a session that shows only the atlas's scripts
// never pays for it; its start (reading its configuration and caches) and its sorting of
// the machine's fonts take the finder's thread, never the GUI's.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "client/native/ui/font_face.hpp"

namespace qm::native::ui {

struct GlyphWant {
  std::uint32_t font = 0;  // the asker's own tag, handed back with the glyph
  char32_t code_point = 0;
  float size = 13.0f;
  int oversample = 1;
  bool bold = false;
  // The character whose glyph is drawn, where the atlas keeps it under a stand-in
  // (`code_point`): what the stand-in is lent for (stand_ins::lent_under), a character past
  // U+FFFF or one drawn otherwise than by default; 0: `code_point` itself.
  char32_t drawn = 0;
};

struct FoundGlyph {
  GlyphWant want;
  std::optional<GlyphBitmap> glyph;  // none: no font on this machine draws the character
};

class GlyphFinder {
 public:
  // `regular` and `bold` outlive the finder. `found` runs on the finder's thread each time
  // it has glyphs to take.
  GlyphFinder(std::span<const std::uint8_t> regular, std::span<const std::uint8_t> bold, std::function<void()> found);
  ~GlyphFinder();
  GlyphFinder(const GlyphFinder&) = delete;
  GlyphFinder& operator=(const GlyphFinder&) = delete;

  // Any thread. The thread starts with the first wants.
  void ask(std::vector<GlyphWant> wants);
  // What was found since the last call, in the order asked.
  std::vector<FoundGlyph> take_found();
  // Wants asked for and not yet taken back.
  std::size_t outstanding() const;

 private:
  struct Fonts;
  void run();
  void find();

  std::span<const std::uint8_t> regular_, bold_;
  std::function<void()> found_callback_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<GlyphWant> wants_;
  std::vector<FoundGlyph> found_;
  std::size_t outstanding_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qm::native::ui
