#include "client/core/base/stand_ins.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "client/core/base/emoji.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/utf8.hpp"

namespace qm::stand_ins {

namespace {

constexpr int kNone = -1;

struct Entry {
  char32_t original = 0;
  std::uint64_t drawn = 0, held = 0;  // the frames it was last used in
  int newer = kNone, older = kNone;   // its neighbours in the order of use
};

struct Table {
  std::mutex mutex;
  std::unordered_map<char32_t, char32_t> stand_in;  // by the character it stands for
  std::vector<Entry> entries;                       // by stand-in, from kFirst
  int newest = kNone, oldest = kNone;
  std::uint64_t frame = 1;
  std::uint64_t none_for_held = 0;  // the frame in which no stand-in was left for held text
  std::uint64_t lent_again = 0;
  bool full_logged = false;
  std::string paste, paste_toolkit;  // the last text typed or pasted, and as it went in
  std::string copy, copy_toolkit;    // what a field is about to copy, and as the toolkit has it

  // In use in this frame or the last: what was drawn then may still be on screen, and what
  // was held may be in the toolkit.
  bool recent(std::uint64_t f) const { return f + 1 >= frame; }

  void unlink(int i) {
    Entry& e = entries[static_cast<std::size_t>(i)];
    (e.newer == kNone ? newest : entries[static_cast<std::size_t>(e.newer)].older) = e.older;
    (e.older == kNone ? oldest : entries[static_cast<std::size_t>(e.older)].newer) = e.newer;
    e.newer = e.older = kNone;
  }
  void use(int i, Use how) {
    Entry& e = entries[static_cast<std::size_t>(i)];
    (how == Use::Held ? e.held : e.drawn) = frame;
    if (newest == i) return;
    if (e.newer != kNone || e.older != kNone || oldest == i) unlink(i);
    e.older = newest;
    if (newest != kNone) entries[static_cast<std::size_t>(newest)].newer = i;
    newest = i;
    if (oldest == kNone) oldest = i;
  }

  // The stand-in to lend `c` once all are lent: the one used longest ago, outside the last
  // two frames; for held text, else the oldest that only drawn text used since.
  int to_lend_again(Use how) {
    const Entry& last = entries[static_cast<std::size_t>(oldest)];
    if (!recent(std::max(last.drawn, last.held))) return oldest;
    if (how != Use::Held || none_for_held == frame) return kNone;
    for (int i = oldest; i != kNone; i = entries[static_cast<std::size_t>(i)].newer) {
      if (!recent(entries[static_cast<std::size_t>(i)].held)) return i;
    }
    none_for_held = frame;  // nothing held gets older within a frame
    return kNone;
  }
};

Table& table() {
  static Table* t = new Table;  // never destroyed: text may still be drawn by threads ending late
  return *t;
}

bool needs_one(char32_t c) { return c > 0xFFFF || (c >= kFirst && c <= kLast); }

bool is_stand_in(char32_t c) { return c >= kFirst && c <= kLast; }

char32_t character_of(char32_t lent_for) { return lent_for & ~kOtherPresentation; }

// Every character a stand-in replaces, and every stand-in, is encoded from a lead byte of
// 0xEE or above (U+E000 is EE 80 80, anything past U+FFFF starts at F0).
bool may_need(std::string_view text) {
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0xEE) return true;
  }
  return false;
}

// `text` with each valid character `c` for which `pick(c, what follows c)` differs from `c`
// replaced by it.
template <class Pick>
std::string rewritten(std::string_view text, Pick&& pick) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Decoded d = utf8::decode(text);
    const char32_t to = d.valid ? pick(d.cp, text.substr(d.size)) : d.cp;
    if (d.valid && to != d.cp) {
      append_utf8(out, to);
    } else {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

// One character of a text: where it starts, how many bytes, and what the toolkit reads
// (a broken sequence is U+FFFD to it).
struct Unit {
  std::size_t at = 0, size = 0;
  char32_t cp = utf8::kReplacement;
};

std::vector<Unit> units(std::string_view text) {
  std::vector<Unit> out;
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Decoded d = utf8::decode(text.substr(at));
    out.push_back({at, d.size, d.cp});
    at += d.size;
  }
  return out;
}

// Each character of `toolkit` beside the one of `text` it stands for; false when they do
// not pair up (then `text` is not what `toolkit` was made from). Stand-ins are never
// continuation bytes, so a broken sequence covers the same bytes in both.
template <class Each>
bool paired(std::string_view text, std::string_view toolkit, Each&& each) {
  std::size_t t = 0, k = 0;
  while (t < text.size() && k < toolkit.size()) {
    const utf8::Decoded a = utf8::decode(text.substr(t)), b = utf8::decode(toolkit.substr(k));
    each(text.substr(t, a.size), a, b);
    t += a.size;
    k += b.size;
  }
  return t == text.size() && k == toolkit.size();
}

// `inserted` (toolkit's form) as the last paste went in, where every character of it is
// one of the paste's in order (a field leaves out what it takes no part of: line feeds in
// one line, say): the paste's own characters for them. The paste is used up then.
std::optional<std::string> from_last_paste(std::string_view inserted) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (t.paste_toolkit.empty()) return std::nullopt;
  std::vector<std::pair<char32_t, std::string_view>> paste;  // the toolkit's character, the paste's bytes
  if (!paired(t.paste, t.paste_toolkit, [&](std::string_view bytes, const utf8::Decoded&, const utf8::Decoded& as) {
        paste.emplace_back(as.cp, bytes);
      })) {
    return std::nullopt;
  }
  std::string out;
  std::size_t next = 0;
  for (const Unit& u : units(inserted)) {
    while (next < paste.size() && paste[next].first != u.cp) ++next;
    if (next == paste.size()) return std::nullopt;
    out += paste[next++].second;
  }
  t.paste.clear();
  t.paste_toolkit.clear();
  return out;
}

}  // namespace

void frame_begins() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  ++t.frame;
}

bool none_needed(std::string_view text) {
  if (!may_need(text)) return true;
  while (!text.empty()) {
    const utf8::Decoded d = utf8::decode(text);
    text.remove_prefix(d.size);
    if (d.valid && needs_one(lent_under(d.cp, text))) return false;
  }
  return true;
}

char32_t lent_under(char32_t c, std::string_view after) {
  // U+FE0E and U+FE0F are EF B8 8E and EF B8 8F.
  if (after.size() < 3 || after[0] != '\xEF' || after[1] != '\xB8') return c;
  if (after[2] != '\x8E' && after[2] != '\x8F') return c;
  const char32_t next = after[2] == '\x8E' ? emoji::kTextSelector : emoji::kEmojiSelector;
  return emoji::selector_changes(c, next) ? c | kOtherPresentation : c;
}

char32_t stand_in_for(char32_t c, Use use) {
  if (character_of(c) > 0x10FFFF) return utf8::kReplacement;
  if (!needs_one(c)) return c;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.stand_in.find(c); it != t.stand_in.end()) {
    t.use(static_cast<int>(it->second - kFirst), use);
    return it->second;
  }
  int i = kNone;
  if (t.entries.size() < kRoom) {
    i = static_cast<int>(t.entries.size());
    t.entries.emplace_back();
  } else if ((i = t.to_lend_again(use)) != kNone) {
    t.stand_in.erase(t.entries[static_cast<std::size_t>(i)].original);
    t.entries[static_cast<std::size_t>(i)].drawn = t.entries[static_cast<std::size_t>(i)].held = 0;
    ++t.lent_again;
  } else {
    if (!t.full_logged) {
      t.full_logged = true;
      log::warn("quillmarsh::text",
                "every private-use stand-in is in use: further characters past U+FFFF show as U+FFFD until some are free",
                {{"stand_ins", kRoom}});
    }
    // A character of plane 0 drawn otherwise than by default is still itself, as drawn by default.
    return character_of(c) <= 0xFFFF && !needs_one(character_of(c)) ? character_of(c) : utf8::kReplacement;
  }
  const char32_t s = kFirst + static_cast<char32_t>(i);
  t.entries[static_cast<std::size_t>(i)].original = c;
  t.use(i, use);
  t.stand_in.emplace(c, s);
  return s;
}

char32_t stands_for(char32_t c) {
  if (!is_stand_in(c)) return c;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const std::size_t i = c - kFirst;
  return i < t.entries.size() ? character_of(t.entries[i].original) : c;
}

std::size_t given() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.entries.size();
}

std::uint64_t lent_again() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.lent_again;
}

std::string to_toolkit(std::string_view text, Use use) {
  if (!may_need(text)) return std::string(text);
  return rewritten(text, [use](char32_t c, std::string_view after) { return stand_in_for(lent_under(c, after), use); });
}

std::string from_toolkit(std::string_view text) {
  if (!may_need(text)) return std::string(text);
  return rewritten(text, [](char32_t c, std::string_view) { return stands_for(c); });
}

std::string pasted(std::string_view text) {
  std::string toolkit = to_toolkit(text, Use::Held);
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.paste.assign(text);
  t.paste_toolkit = toolkit;
  return toolkit;
}

void copying(std::string_view text, std::string_view toolkit) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.copy.assign(text);
  t.copy_toolkit.assign(toolkit);
}

std::string copied(std::string_view toolkit) {
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (!t.copy_toolkit.empty() && toolkit == t.copy_toolkit) return t.copy;
  }
  return from_toolkit(toolkit);
}

Projection::Projection(std::string_view text) : text_(text), toolkit_(to_toolkit(text, Use::Held)) {}

void Projection::hold() const {
  if (!may_need(toolkit_)) return;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  paired(text_, toolkit_, [&](std::string_view, const utf8::Decoded& a, const utf8::Decoded& b) {
    if (!b.valid || !is_stand_in(b.cp) || b.cp - kFirst >= t.entries.size()) return;
    const int i = static_cast<int>(b.cp - kFirst);
    if (character_of(t.entries[static_cast<std::size_t>(i)].original) == a.cp) t.use(i, Use::Held);
  });
}

Projection Projection::edited(std::string_view edited, Unedited kept) const {
  const std::vector<Unit> was = units(toolkit_), now = units(edited);
  std::vector<std::size_t> at;  // where each character of `was` is in text_
  at.reserve(was.size() + 1);
  std::size_t t = 0;
  const bool made_from_text = paired(text_, toolkit_, [&](std::string_view bytes, const utf8::Decoded&, const utf8::Decoded&) {
    at.push_back(t);
    t += bytes.size();
  });
  if (!made_from_text || at.size() != was.size()) return Projection(from_toolkit(edited), std::string(edited));  // not made from text_
  at.push_back(text_.size());

  std::size_t before = 0;
  while (before < std::min(was.size(), now.size()) && was[before].cp == now[before].cp) ++before;
  before = std::min(before, kept.before);
  std::size_t after = 0;
  while (after < std::min(was.size(), now.size()) - before &&
         was[was.size() - 1 - after].cp == now[now.size() - 1 - after].cp) {
    ++after;
  }
  after = std::min(after, kept.after);

  const std::size_t from = before < now.size() ? now[before].at : edited.size();
  const std::size_t to = after == 0 ? edited.size() : now[now.size() - after].at;
  const std::string_view inserted = edited.substr(from, to - from);
  const std::string_view kept_before = std::string_view(text_).substr(0, at[before]),
                         kept_after = std::string_view(text_).substr(at[was.size() - after]);
  std::optional<std::string> put_in = inserted.empty() ? std::nullopt : from_last_paste(inserted);
  if (!put_in) put_in = from_toolkit(inserted);
  std::string text = std::string(kept_before).append(*put_in).append(kept_after);
  // Broken bytes kept byte for byte may meet others across the edit and read as another
  // character: then each broken sequence is U+FFFD, as the toolkit shows it.
  if (utf8::count(text) != now.size()) {
    text = utf8::lossy(kept_before).append(utf8::lossy(*put_in)).append(utf8::lossy(kept_after));
  }
  return Projection(std::move(text), std::string(edited));
}

}  // namespace qm::stand_ins
