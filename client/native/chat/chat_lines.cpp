#include "client/native/chat/chat_lines.hpp"

#include <algorithm>
#include <cmath>

#include "client/native/ui/bidi.hpp"
#include "client/native/ui/widgets.hpp"

namespace qm::native {

void chat_entry_line(const ChatEntry& e, std::string& out) {
  // The names and the message are the peers': each reads in its own direction, and the
  // line in the client's.
  std::string marked;
  out.assign(e.inbound ? "" : "to ");
  out += ui::isolated(ui::visible_controls(e.inbound ? e.from : e.to, marked));
  out += ": ";
  out += ui::isolated(ui::visible_controls(e.text, marked));
}

void ChatLines::update(const ChatState& state, ImFont* font, float width) {
  width = std::max(width, kChatMinWrapWidth);
  const std::uint64_t total = state.dropped + state.entries.size();
  const std::uint64_t glyphs = ui::glyph_generation();
  if (font != font_ || std::fabs(width - width_) >= 0.5f || end_ > total || glyphs != glyphs_) {
    font_ = font;
    width_ = width;
    glyphs_ = glyphs;
    lines_.clear();
    end_ = state.dropped;
  }
  while (!lines_.empty() && lines_.front().entry < state.dropped) lines_.pop_front();
  end_ = std::max(end_, state.dropped);
  std::string text;
  for (; end_ < total; ++end_) {
    chat_entry_line(state.entries[static_cast<std::size_t>(end_ - state.dropped)], text);
    lay_out(text, end_);
  }
  // Whole entries, so the oldest one shown still starts with its sender. One entry alone
  // never passes the bound: its text and names are bounded.
  while (lines_.size() > kChatShownLinesMax) {
    const std::uint64_t oldest = lines_.front().entry;
    while (!lines_.empty() && lines_.front().entry == oldest) lines_.pop_front();
  }
}

void ChatLines::lay_out(std::string_view text, std::uint64_t entry) {
  for (std::string_view line : ui::wrapped_lines(font_, text, width_)) {
    const auto begin = static_cast<std::uint32_t>(line.data() - text.data());
    lines_.push_back(ChatLine{entry, begin, begin + static_cast<std::uint32_t>(line.size())});
  }
}

}  // namespace qm::native
