#include "client/core/base/stand_ins.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/core/base/log.hpp"
#include "client/core/base/utf8.hpp"

namespace qm::stand_ins {

namespace {

constexpr std::size_t kRoom = kLast - kFirst + 1;

struct Table {
  std::mutex mutex;
  std::unordered_map<char32_t, char32_t> stand_in;  // by the character it stands for
  std::vector<char32_t> original;                   // by stand-in, from kFirst
  bool full_logged = false;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: text may still be drawn by threads ending late
  return *t;
}

bool needs_one(char32_t c) { return c > 0xFFFF || (c >= kFirst && c <= kLast); }

// Every character a stand-in replaces, and every stand-in, is encoded from a lead byte of
// 0xEE or above (U+E000 is EE 80 80, anything past U+FFFF starts at F0).
bool may_need(std::string_view text) {
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0xEE) return true;
  }
  return false;
}

// `text` with each valid character `c` for which `pick(c)` differs from `c` replaced by it.
template <class Pick>
std::string rewritten(std::string_view text, Pick&& pick) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Decoded d = utf8::decode(text);
    const char32_t to = d.valid ? pick(d.cp) : d.cp;
    if (d.valid && to != d.cp) {
      append_utf8(out, to);
    } else {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

bool none_needed(std::string_view text) {
  if (!may_need(text)) return true;
  while (!text.empty()) {
    const utf8::Decoded d = utf8::decode(text);
    if (d.valid && needs_one(d.cp)) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

char32_t stand_in_for(char32_t c) {
  if (!needs_one(c) || c > 0x10FFFF) return c > 0x10FFFF ? utf8::kReplacement : c;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.stand_in.find(c); it != t.stand_in.end()) return it->second;
  if (t.original.size() == kRoom) {
    if (!t.full_logged) {
      t.full_logged = true;
      log::warn("quillmarsh::text", "every private-use stand-in is taken: further characters past U+FFFF show as U+FFFD",
                {{"stand_ins", kRoom}});
    }
    return utf8::kReplacement;
  }
  const char32_t s = kFirst + static_cast<char32_t>(t.original.size());
  t.original.push_back(c);
  t.stand_in.emplace(c, s);
  return s;
}

char32_t stands_for(char32_t c) {
  if (c < kFirst || c > kLast) return c;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const std::size_t i = c - kFirst;
  return i < t.original.size() ? t.original[i] : c;
}

std::size_t given() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.original.size();
}

std::string to_toolkit(std::string_view text) {
  if (!may_need(text)) return std::string(text);
  return rewritten(text, [](char32_t c) { return stand_in_for(c); });
}

std::string from_toolkit(std::string_view text) {
  if (!may_need(text)) return std::string(text);
  return rewritten(text, [](char32_t c) { return stands_for(c); });
}

}  // namespace qm::stand_ins
