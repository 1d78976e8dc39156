#pragma once
// Small text transformations shared by the clipboard, paste and log paths, and the bounds
// that keep a peer's texts fit for a screen and for the log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Every CR LF pair becomes LF; a CR on its own stays.
std::string crlf_to_lf(std::string_view s);

// A text a peer sends (an error, a refusal reason, a name) can be any length up to what
// its channel carries. A screen shows its first characters and lines and "…" (U+2026) for
// the rest: enough for any message meant for people, and short enough to lay out every
// frame and to leave the screen's buttons in view, however the text breaks its lines.
// The whole text is shown nowhere.
inline constexpr std::size_t kShownTextMaxChars = 400;
inline constexpr std::size_t kShownTextMaxLines = 8;
// The log keeps the first few KiB of one field and says how long it was.
inline constexpr std::size_t kLoggedTextMaxBytes = 4096;

inline constexpr std::string_view kEllipsis = "\u2026";

// `s` unchanged when it has at most `max_chars` characters (Unicode scalar values; a
// broken sequence counts as one) in at most `max_lines` lines (a line feed ends a line);
// otherwise its first `max_chars` characters, up to the line feed that ends its
// `max_lines`-th line, and "…". Costs what it keeps, not the length of `s`.
std::string bounded_text(std::string_view s, std::size_t max_chars, std::size_t max_lines = SIZE_MAX);
// bounded_text(s, kShownTextMaxChars, kShownTextMaxLines): a peer's text as a screen
// shows it.
std::string shown_text(std::string_view s);
// `s` unchanged when it has at most kLoggedTextMaxBytes bytes; otherwise its longest
// prefix within that bound that ends on a character boundary, then
// "… ({n} bytes in all)".
std::string logged_text(std::string_view s);

}  // namespace qm
