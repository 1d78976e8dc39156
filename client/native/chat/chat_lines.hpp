#pragma once
// The conversation as the chat window draws it. Each entry shows as one text, "{from}:
// {text}" (or "to {to}: {text}" for the user's own), the name and the message each
// isolated (bidi.hpp) so that it reads in its own direction and the line left to right,
// their control characters made visible; broken into display lines at the
// conversation's width where the toolkit would wrap it. Each entry is laid out once, when
// it arrives (all of them again only when the width or the font changes, or the font
// gains glyphs, which makes characters measured as U+FFFD wider or narrower), so a frame
// draws the lines in view and nothing else, however long the history.
//
// The layout holds the newest entries that fit in kChatShownLinesMax lines. A history of
// the longest messages made of line breaks would be millions of lines, tens of millions of
// points tall: where the toolkit's 32-bit positions and scroll offsets step by several
// points, the conversation could no longer tell that it is at its newest line, and the
// layout alone would cost tens of MiB. No conversation meant for people comes near.

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "client/core/chat/chat.hpp"

namespace qm::native {

// The text an entry shows, written into `out` (its buffer is reused).
void chat_entry_line(const ChatEntry& entry, std::string& out);

// One display line: bytes [begin, end) of its entry's text; `entry` counts the session's
// entries from its first (ChatState::dropped + index).
struct ChatLine {
  std::uint64_t entry = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// Narrower than this, lines are broken as if it were this wide (and cut by the window's
// edge): a window dragged to a sliver cannot make every character a line of its own.
inline constexpr float kChatMinWrapWidth = 120.0f;

// Far more than 1,000 entries of ordinary text take, and few enough that the whole
// conversation stays within a few million points, where positions keep fractions of one.
inline constexpr std::size_t kChatShownLinesMax = 100'000;

class ChatLines {
 public:
  // Brings the layout up to `state`, with lines at most `width` wide in `font`: entries
  // that left the history are forgotten and new ones laid out, and the oldest entries go
  // while there are more than kChatShownLinesMax lines.
  void update(const ChatState& state, ImFont* font, float width);
  std::size_t size() const { return lines_.size(); }
  const ChatLine& operator[](std::size_t i) const { return lines_[i]; }

 private:
  void lay_out(std::string_view text, std::uint64_t entry);

  ImFont* font_ = nullptr;
  float width_ = -1.0f;
  std::uint64_t glyphs_ = 0;  // the fonts' glyph generation it was laid out with
  std::uint64_t end_ = 0;  // the entries before this one are laid out
  std::deque<ChatLine> lines_;
};

}  // namespace qm::native
