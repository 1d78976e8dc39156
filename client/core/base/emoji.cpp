// Unicode's emoji properties, from a table generated out of ICU's Unicode data.

#include "client/core/base/emoji.hpp"

#include <algorithm>
#include <iterator>

namespace qm::emoji {

namespace {

struct EmojiRun {
  char32_t first;
  char32_t last;
  bool by_default;
};

// Must stay sorted by first and without overlaps, since run_of does a binary search and then tests
// a single run.
constexpr EmojiRun kRuns[] = {
#include "client/core/base/emoji_table.inc"
};

// The last run starting at or before c is the only candidate; c may still lie in the gap after it,
// which gives null.
const EmojiRun* run_of(char32_t c) {
  const auto* after = std::upper_bound(std::begin(kRuns), std::end(kRuns), c,
                                       [](char32_t x, const EmojiRun& r) { return x < r.first; });
  if (after == std::begin(kRuns)) return nullptr;
  const EmojiRun* r = std::prev(after);
  return c <= r->last ? r : nullptr;
}

}  // namespace

bool emoji_by_default(char32_t c) {
  const EmojiRun* r = run_of(c);
  return r && r->by_default;
}

bool selector_changes(char32_t c, char32_t next) {
  if (c < 0x80 || (next != kTextSelector && next != kEmojiSelector)) return false;
  const EmojiRun* r = run_of(c);
  // A text-default character changes only with U+FE0F, an emoji-default one only with U+FE0E.
  return r && r->by_default == (next == kTextSelector);
}

}  // namespace qm::emoji
