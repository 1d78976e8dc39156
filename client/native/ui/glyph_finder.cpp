#include "client/native/ui/glyph_finder.hpp"

#include <fontconfig/fontconfig.h>
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "client/core/base/emoji.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/stand_ins.hpp"

namespace qm::native::ui {

namespace {

constexpr std::string_view kTarget = "quillmarsh::fonts";

// One of the machine's fonts, as fontconfig lists it for a weight.
struct Candidate {
  std::string file;
  int index = 0;
  FcCharSet* charset = nullptr;  // a reference of our own
  bool embolden = false;         // fontconfig would draw the weight asked for by emboldening this one
};

// A font fontconfig lists, with a reference of our own to its characters; none without
// its file or characters.
std::optional<Candidate> candidate_of(FcPattern* font) {
  FcChar8* file = nullptr;
  FcCharSet* charset = nullptr;
  int index = 0;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
  if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch || !charset) return std::nullopt;
  if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  return Candidate{reinterpret_cast<const char*>(file), index, FcCharSetCopy(charset), false};
}

// Which font draws a character: the embedded one, one of the machine's, the machine's
// colour emoji font, or none.
struct FontChoice {
  enum Kind : std::uint8_t { None, Embedded, Machine, Emoji } kind = None;
  std::uint32_t candidate = 0;  // of the machine's fonts for its weight
};

// A machine font's file is let go once the finder has had nothing to do for this long:
// FreeType maps the whole file, and every page its glyphs were read from stays counted
// as the client's while it is open (a couple of mebibytes of a CJK font for a few hundred
// characters).
constexpr auto kKeepFacesOpen = std::chrono::seconds(5);

}  // namespace

// Everything the finder's thread alone touches.
struct GlyphFinder::Fonts {
  FontLibrary library;
  std::unique_ptr<FontFace> embedded[2];
  FcConfig* config = nullptr;
  bool config_tried = false;
  std::optional<std::vector<Candidate>> candidates[2];
  std::map<std::pair<std::string, int>, std::unique_ptr<FontFace>> opened;
  std::optional<Candidate> emoji_font;  // the machine's colour emoji font, once looked for
  bool emoji_font_tried = false;
  std::unordered_map<std::uint32_t, FontChoice> chosen;  // by code point, presentation and weight

  Fonts(std::span<const std::uint8_t> regular, std::span<const std::uint8_t> bold) {
    embedded[0] = FontFace::open(library, regular, 0);
    embedded[1] = FontFace::open(library, bold, 0);
  }
  ~Fonts() {
    opened.clear();
    if (emoji_font) FcCharSetDestroy(emoji_font->charset);
    for (auto& list : candidates) {
      if (!list) continue;
      for (Candidate& c : *list) FcCharSetDestroy(c.charset);
    }
    if (config) FcConfigDestroy(config);
  }
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  FcConfig* fontconfig() {
    if (!config_tried) {
      config_tried = true;
      config = FcInitLoadConfigAndFonts();
      if (!config) log::warn(kTarget, "fontconfig could not start: only the built-in fonts draw text");
    }
    return config;
  }

  // The machine's fonts for a weight, best first, each adding characters the ones before
  // it lack.
  const std::vector<Candidate>& machine_fonts(bool bold) {
    auto& list = candidates[bold ? 1 : 0];
    if (list) return *list;
    list.emplace();
    FcConfig* cfg = fontconfig();
    if (!cfg) return *list;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(cfg, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* set = FcFontSort(cfg, pattern, FcTrue, nullptr, &result);
    for (int i = 0; set && i < set->nfont; ++i) {
      FcPattern* font = set->fonts[i];
      FcBool flag = FcFalse;
      // Outlines, or colour glyphs (bitmaps scaled to the em, or layers of outlines): a
      // font of plain bitmaps has no size of ours.
      FcBool colour = FcFalse;
      if (FcPatternGetBool(font, FC_COLOR, 0, &colour) != FcResultMatch) colour = FcFalse;
      if (!colour && FcPatternGetBool(font, FC_SCALABLE, 0, &flag) == FcResultMatch && !flag) continue;
      if (!colour && FcPatternGetBool(font, FC_OUTLINE, 0, &flag) == FcResultMatch && !flag) continue;
      std::optional<Candidate> listed = candidate_of(font);
      if (!listed) continue;
      Candidate& c = *listed;
      if (FcPattern* prepared = FcFontRenderPrepare(cfg, pattern, font)) {
        if (FcPatternGetBool(prepared, FC_EMBOLDEN, 0, &flag) == FcResultMatch) c.embolden = flag != FcFalse;
        FcPatternDestroy(prepared);
      }
      list->push_back(std::move(c));
    }
    if (set) FcFontSetDestroy(set);
    FcPatternDestroy(pattern);
    log::info(kTarget, "machine fonts listed for missing characters",
              {{"weight", bold ? "bold" : "regular"}, {"fonts", list->size()}});
    return *list;
  }

  // The font fontconfig gives for the family "emoji" (every desktop's configuration names
  // the emoji fonts it prefers for it), where that is a colour one: what the desktop's
  // text draws emoji with. Asked as Pango asks, without a colour of its own, so that a
  // configuration that names none draws emoji as Pango then does.
  const Candidate* colour_emoji_font() {
    if (emoji_font_tried) return emoji_font ? &*emoji_font : nullptr;
    emoji_font_tried = true;
    FcConfig* cfg = fontconfig();
    if (!cfg) return nullptr;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("emoji"));
    FcConfigSubstitute(cfg, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* font = FcFontMatch(cfg, pattern, &result)) {
      FcBool colour = FcFalse;
      if (FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour) emoji_font = candidate_of(font);
      FcPatternDestroy(font);
    }
    FcPatternDestroy(pattern);
    log::info(kTarget, "colour emoji font looked for", {{"found", emoji_font.has_value()}});
    return emoji_font ? &*emoji_font : nullptr;
  }

  FontFace* open(const Candidate& c) {
    auto [it, fresh] = opened.try_emplace({c.file, c.index});
    if (fresh) {
      it->second = FontFace::open(library, c.file, c.index);
      if (!it->second) log::warn(kTarget, "a font file fontconfig lists could not be read; it is passed over");
    }
    return it->second.get();
  }

  FontChoice choose(char32_t cp, bool as_emoji, bool bold) {
    const std::uint32_t key = static_cast<std::uint32_t>(cp) << 2 | (as_emoji ? 2u : 0u) | (bold ? 1u : 0u);
    if (auto it = chosen.find(key); it != chosen.end()) return it->second;
    FontChoice choice;
    const Candidate* colour = as_emoji ? colour_emoji_font() : nullptr;
    if (FontFace* in_colour = colour && FcCharSetHasChar(colour->charset, cp) ? open(*colour) : nullptr;
        in_colour && in_colour->has(cp)) {
      choice.kind = FontChoice::Emoji;
    } else if (FontFace* own = embedded[bold ? 1 : 0].get(); own && own->has(cp)) {
      choice.kind = FontChoice::Embedded;
    } else {
      const std::vector<Candidate>& list = machine_fonts(bold);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!FcCharSetHasChar(list[i].charset, cp)) continue;
        FontFace* face = open(list[i]);
        if (!face || !face->has(cp)) continue;
        choice = {FontChoice::Machine, static_cast<std::uint32_t>(i)};
        break;
      }
    }
    chosen.emplace(key, choice);
    return choice;
  }

  std::optional<GlyphBitmap> render(const GlyphWant& w) {
    const char32_t lent = w.drawn ? w.drawn : w.code_point;
    const char32_t cp = lent & ~stand_ins::kOtherPresentation;
    const bool as_emoji = emoji::emoji_by_default(cp) != ((lent & stand_ins::kOtherPresentation) != 0);
    const FontChoice choice = choose(cp, as_emoji, w.bold);
    const int weight = w.bold ? 1 : 0;
    switch (choice.kind) {
      case FontChoice::None: return std::nullopt;
      case FontChoice::Embedded: return embedded[weight]->render(cp, {w.size, w.oversample, false});
      case FontChoice::Machine:
      case FontChoice::Emoji: break;
    }
    const Candidate& c = choice.kind == FontChoice::Emoji ? *emoji_font : (*candidates[weight])[choice.candidate];
    FontFace* face = open(c);
    if (!face) return std::nullopt;
    // Sized by the embedded font's em, as the text's own letters are.
    const float em = embedded[weight] ? w.size / embedded[weight]->height_per_em() : 0.0f;
    return face->render(cp, {w.size, w.oversample, c.embolden, em});
  }

  // The machine's font files closed; which font draws what is kept.
  bool close_files() {
    if (opened.empty()) return false;
    opened.clear();
    return true;
  }
};

GlyphFinder::GlyphFinder(std::span<const std::uint8_t> regular, std::span<const std::uint8_t> bold,
                         std::function<void()> found)
    : regular_(regular), bold_(bold), found_callback_(std::move(found)) {}

GlyphFinder::~GlyphFinder() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GlyphFinder::ask(std::vector<GlyphWant> wants) {
  if (wants.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    outstanding_ += wants.size();
    wants_.insert(wants_.end(), wants.begin(), wants.end());
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

std::vector<FoundGlyph> GlyphFinder::take_found() {
  std::lock_guard lock(mutex_);
  outstanding_ -= found_.size();
  return std::exchange(found_, {});
}

std::size_t GlyphFinder::outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

void GlyphFinder::run() {
  pthread_setname_np(pthread_self(), "qm-glyphs");
  try {
    find();
  } catch (const std::exception& e) {
    // Out of memory, most likely: characters not found yet stay U+FFFD.
    log::error(kTarget, "glyph finder stopped", {{"error", e.what()}});
    std::lock_guard lock(mutex_);
    stop_ = true;
    wants_.clear();
    outstanding_ = found_.size();
  }
}

void GlyphFinder::find() {
  Fonts fonts(regular_, bold_);
  for (;;) {
    std::vector<GlyphWant> batch;
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return stop_ || !wants_.empty(); };
      if (!wake_.wait_for(lock, kKeepFacesOpen, ready)) {
        lock.unlock();
#if defined(__GLIBC__)
        // What reading the fonts took goes back too (this thread has a heap of its own).
        if (fonts.close_files()) ::malloc_trim(0);
#else
        fonts.close_files();
#endif
        lock.lock();
        wake_.wait(lock, ready);
      }
      if (stop_) return;
      batch = std::exchange(wants_, {});
    }
    std::vector<FoundGlyph> done;
    done.reserve(batch.size());
    for (const GlyphWant& w : batch) done.push_back({w, fonts.render(w)});
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      found_.insert(found_.end(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
    }
    if (found_callback_) found_callback_();
  }
}

}  // namespace qm::native::ui
