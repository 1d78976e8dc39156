#pragma once
// The keyboard of the session view in X11 terms: which GUI keys go to the workspace as
// which keysyms, and how typed text becomes keysyms.
//
// Named keys (arrows, Escape, Enter, ...) are sent with or without modifiers. Chord keys
// (letters, digits, punctuation) are sent only while Ctrl, Alt or Command is held;
// without a chord they arrive as typed text instead, one press and release per
// character. Function keys, Colon, Pipe, Questionmark, Plus, Copy and Cut are never sent
// as keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input_bridge/input_event.hpp"

namespace qm::native {

inline constexpr std::uint32_t kKeysymControlL = 0xFFE3;
inline constexpr std::uint32_t kKeysymShiftL = 0xFFE1;
inline constexpr std::uint32_t kKeysymAltL = 0xFFE9;
inline constexpr std::uint32_t kKeysymMetaL = 0xFFE7;
// The letters the clipboard shortcuts are synthesised with.
inline constexpr std::uint32_t kKeysymC = 0x63;
inline constexpr std::uint32_t kKeysymV = 0x76;
inline constexpr std::uint32_t kKeysymX = 0x78;
// X11 keysyms for Unicode characters: this offset plus the code point.
inline constexpr std::uint32_t kUnicodeKeysymBase = 0x01000000;

std::optional<std::uint32_t> named_keysym(input::Key key);
std::optional<std::uint32_t> chord_keysym(input::Key key);

// The keysym a typed character is sent as. Printable Latin-1 characters (U+0020 to
// U+007E, U+00A0 to U+00FF) are their own keysyms; every other character uses its
// Unicode keysym, so that no typed character can arrive as a function keysym such as
// BackSpace (0xFF08), Tab, Return, Escape or an arrow key.
std::uint32_t keysym_for_char(char32_t c);

// The Unicode characters of a UTF-8 text, in order. A byte that does not start or
// continue a valid sequence becomes U+FFFD, so nothing of the text is lost silently.
std::vector<char32_t> utf8_chars(std::string_view text);

// One character as UTF-8 (for the `ch` field of the log lines).
std::string utf8_of(char32_t c);

}  // namespace qm::native
