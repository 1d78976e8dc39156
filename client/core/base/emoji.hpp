#pragma once
// The characters Unicode counts as emoji, and how each is drawn where nothing says
// otherwise: as an emoji (😀 👍 ☕, its Emoji_Presentation property), or as text unless
// U+FE0F follows it (❤ ☺ ™). U+FE0E after one drawn as an emoji asks for text.

namespace qm::emoji {

inline constexpr char32_t kTextSelector = 0xFE0E;
inline constexpr char32_t kEmojiSelector = 0xFE0F;

// An emoji drawn as one by default.
bool emoji_by_default(char32_t c);
// True when `c`, followed by `next` (0: nothing), is drawn otherwise than by default. ASCII
// (the keycaps' digits, # and *) stays text.
bool selector_changes(char32_t c, char32_t next);

}  // namespace qm::emoji
