#pragma once
// The GUI toolkit keeps characters in 16 bits, and turns every character past U+FFFF
// (emoji, rarer ideographs) into U+FFFD. So text on its way into the toolkit (typed, pasted,
// a field's value, a text drawn) carries each such character as a stand-in, a private-use
// character of plane 0 that the process's table lends it, and text on its way out (a
// field's value read, a copy to the clipboard) gets the characters back; the glyph atlas
// draws a stand-in with the glyph of the character it stands for. Private-use characters
// of the stand-ins' range that a user or a peer really wrote get stand-ins too, so none is
// ever taken for another.
//
// A character that the variation selector after it draws otherwise than by default (❤
// U+FE0F as an emoji, 😀 U+FE0E as text) is lent a stand-in of its own, apart from the
// character alone's, since its glyph is another; it reads back as the character, the
// selector staying after it.
//
// The table lends 6,400 stand-ins at a time. Each use of one marks it used in the current
// frame (`frame_begins`); once all are lent, a new character takes the one used longest
// ago, provided that was before the previous frame, and the glyph atlas draws the new
// character from then on. Text held by the toolkit across frames (a field's text, what is
// typed or pasted into it) comes first: it may take a stand-in that only drawn text used in
// these two frames. Only when the two frames' text holds more distinct characters than
// that does a character go in as U+FFFD (logged once); a field's own text stays whole even
// then, since a field reads back through its `Projection`, never through the table alone.
// Any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qm::stand_ins {

// The range the stand-ins are taken from: the private-use area of plane 0.
inline constexpr char32_t kFirst = 0xE000;
inline constexpr char32_t kLast = 0xF8FF;
inline constexpr std::size_t kRoom = kLast - kFirst + 1;

// The bit that marks a character drawn otherwise than by default, in what a stand-in is
// lent for (`lent_under`).
inline constexpr char32_t kOtherPresentation = 0x200000;

// What the character `c` is lent its stand-in under, `after` being the text that follows
// it: `c`, or `c` with kOtherPresentation where a variation selector there changes how it
// is drawn.
char32_t lent_under(char32_t c, std::string_view after);

// What a stand-in is lent for: text drawn in this frame only, or text the toolkit keeps
// (a field's, a paste's).
enum class Use : std::uint8_t { Drawn, Held };

// The GUI thread, as each frame begins. Without calls no stand-in is ever lent again.
void frame_begins();

// True when `text` holds nothing that a stand-in replaces (no character past U+FFFF, none
// in the range): then it goes into and out of the toolkit as it is.
bool none_needed(std::string_view text);

// `text` with each character past U+FFFF and each character of the range as its stand-in.
// Broken UTF-8 is kept byte for byte (the toolkit shows it as U+FFFD).
std::string to_toolkit(std::string_view text, Use use = Use::Drawn);

// `text` with each stand-in as the character it stands for now; anything else is kept byte
// for byte. The inverse of to_toolkit while the stand-ins are in use.
std::string from_toolkit(std::string_view text);

// A text typed or pasted, as the toolkit is given it (to_toolkit, held); the table keeps it
// beside that form until the next one, so that a field it lands in reads it back byte for
// byte, whatever went in as U+FFFD (`Projection::edited`).
std::string pasted(std::string_view text);

// What a field is about to copy: `text`, its own, which is `toolkit` in the toolkit's form.
// Until the next call, a copy of exactly `toolkit` reads back as `text` (`copied`), whatever
// its stand-ins stand for by then and whatever went in as U+FFFD.
void copying(std::string_view text, std::string_view toolkit);

// A text the toolkit copies, with its characters: the field's own where it is what the
// field said it would copy (`copying`), else through the table.
std::string copied(std::string_view toolkit);

// The stand-in of one character, or of what `lent_under` gave (the character itself when it
// needs none; U+FFFD when none is free), marked used.
char32_t stand_in_for(char32_t c, Use use = Use::Drawn);

// What a code point the toolkit holds stands for now: the character, or `c` itself when it
// is no stand-in.
char32_t stands_for(char32_t c);

// Stand-ins lent out now (never more than kRoom), and how many times one was lent again.
std::size_t given();
std::uint64_t lent_again();

// What one edit left alone, in characters of the toolkit's form, as far as the toolkit
// tells: at most `before` characters at the start and `after` at the end.
struct Unedited {
  std::size_t before = std::string_view::npos;
  std::size_t after = std::string_view::npos;
};

// A field's text as the toolkit edits it, beside the text itself: the field's value is
// kept here, and only what an edit put in is read back through the table.
class Projection {
 public:
  Projection() = default;
  explicit Projection(std::string_view text);

  const std::string& text() const { return text_; }
  const std::string& toolkit() const { return toolkit_; }

  // Marks its stand-ins used again, as held text (the field is still shown).
  void hold() const;

  // The text once the toolkit's form became `edited` by one edit: what the edit left alone
  // as this text has it, and only what it put in read back (as the last paste was given,
  // where it is that, else through the table).
  Projection edited(std::string_view edited, Unedited kept = {}) const;

 private:
  Projection(std::string text, std::string toolkit) : text_(std::move(text)), toolkit_(std::move(toolkit)) {}
  std::string text_;
  std::string toolkit_;
};

}  // namespace qm::stand_ins
