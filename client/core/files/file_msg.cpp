#include "client/core/files/file_msg.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

namespace {

// Chunks carry nearly all of channel 4's bytes, and their data costs up to four
// characters a byte, so they are written and read here in one pass over the number array
// instead of one writer or parser step per item. Every other message, and every chunk in
// a form other than the one peers write, goes through the general JSON code.

// Each byte's decimal text, padded to four characters so that a copy of four is always
// whole; the length says how many count.
struct ByteText {
  std::array<char, 4> chars;
  std::uint8_t length;
};
constexpr std::array<ByteText, 256> kByteTexts = [] {
  std::array<ByteText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    ByteText& b = t[v];
    b.chars = {',', ',', ',', ','};
    if (v >= 100) b.chars[b.length++] = static_cast<char>('0' + v / 100);
    if (v >= 10) b.chars[b.length++] = static_cast<char>('0' + v / 10 % 10);
    b.chars[b.length++] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

// The chunk as the general writer gives it, with its bytes put in the data array. The
// head (kind, escaped id, seq) comes from the writer with no data, so escaping is never
// done twice.
template <class Out>
Out write_chunk(const Chunk& c) {
  std::string head = json::to_text(FileMsg(Chunk{c.transfer_id, c.seq, {}}));
  head.resize(head.size() - 2);  // "]}"
  Out out;
  // Four characters a byte, plus the slack the last four-character copy may write past.
  out.resize(head.size() + 4 * c.data.size() + 4);
  auto* const begin = reinterpret_cast<char*>(out.data());
  std::memcpy(begin, head.data(), head.size());
  char* p = begin + head.size();
  for (std::size_t i = 0; i < c.data.size(); ++i) {
    const ByteText& t = kByteTexts[c.data[i]];
    std::memcpy(p, t.chars.data(), 4);  // the padding is commas: one ends this item
    p += t.length + 1;
  }
  if (!c.data.empty()) --p;  // no comma after the last item
  *p++ = ']';
  *p++ = '}';
  out.resize(static_cast<std::size_t>(p - begin));
  return out;
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The commas and the '0's among the 64 characters at `p` (bit i: p[i]), and whether all
// 64 are digits or commas.
struct Block {
  std::uint64_t commas = 0;
  std::uint64_t zeros = 0;
  bool plain = true;
};
Block scan_block(const char* p) {
  Block b;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i zero = _mm_set1_epi8('0');
  // Digits are '0' + 0..9: shifted down to -128..-119, they are the only bytes below -118.
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
  const __m128i digit_bound = _mm_set1_epi8(static_cast<char>(-118));
  std::uint64_t plain = 0;
  for (unsigned i = 0; i < 64; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i is_comma = _mm_cmpeq_epi8(v, comma);
    const __m128i is_digit = _mm_cmplt_epi8(_mm_add_epi8(v, shift), digit_bound);
    auto bits = [](__m128i m) { return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))}; };
    b.commas |= bits(is_comma) << i;
    b.zeros |= bits(_mm_cmpeq_epi8(v, zero)) << i;
    plain |= bits(_mm_or_si128(is_comma, is_digit)) << i;
  }
  b.plain = plain == ~std::uint64_t{0};
#else
  for (unsigned i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    b.commas |= std::uint64_t{c == ','} << i;
    b.zeros |= std::uint64_t{c == '0'} << i;
    b.plain = b.plain && (c == ',' || static_cast<unsigned char>(c - '0') <= 9);
  }
#endif
  return b;
}

// The number of commas in [p, end), sixteen characters at a time where it can.
std::size_t count_commas(const char* p, const char* end) {
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma)));
    n += static_cast<std::size_t>(__builtin_popcount(mask));
  }
#endif
  for (; p != end; ++p) n += *p == ',';
  return n;
}

// Reads the items of a data array from `p` (at an item or a blank) to `close` (its ']')
// into `out`; false on any fault. Most of it goes in blocks of 64 characters that start
// at an item: where a block holds only digits and commas, its masks show at once
// whether any item there is empty, has four digits or a leading zero, and each item
// that ends at one of its commas is summed on its own, without a branch on its length
// (the lengths vary at random, and a mispredicted branch costs more than the sum). An
// item that runs on into the next block is read there; a block with anything else
// (blanks, a sign, a fraction) and the last item are read character by character.
bool read_items(const char* p, const char* close, std::uint8_t* out, std::uint8_t* const out_end) {
  while (is_blank(*p)) ++p;
  std::uint64_t faults = 0;
  unsigned all = 0;  // every value or-ed: over 255 when one is
  while (close - p >= 64) {
    const Block b = scan_block(p);
    if (!b.plain || b.commas == 0) break;
    const std::uint64_t starts = (b.commas << 1) | 1;
    const std::uint64_t digits = ~b.commas;
    faults |= starts & b.commas;                                       // an empty item
    faults |= digits & (digits >> 1) & (digits >> 2) & (digits >> 3);  // four digits
    faults |= starts & b.zeros & (digits >> 1);                        // a leading zero
    const std::size_t items = static_cast<std::size_t>(__builtin_popcountll(b.commas));
    if (static_cast<std::size_t>(out_end - out) < items) return false;
    const char* item = p;
    for (std::uint64_t commas = b.commas; commas != 0; commas &= commas - 1) {
      const char* const comma = p + __builtin_ctzll(commas);
      // The four characters that end at the comma (the head of the text stands before
      // the first item, so they are all in it), less all but the item's own digits.
      const auto len = static_cast<unsigned>(comma - item) & 3;
      std::uint32_t w;
      std::memcpy(&w, comma - 3, 4);
      static constexpr std::uint32_t kKeep[4] = {0, 0x00ff0000u, 0x00ffff00u, 0x00ffffffu};
      const std::uint32_t keep = kKeep[len];
      const std::uint32_t x = (w & keep) - (0x00303030u & keep);
      const unsigned v = (x & 0xff) * 100 + ((x >> 8) & 0xff) * 10 + ((x >> 16) & 0xff);
      all |= v;
      *out++ = static_cast<std::uint8_t>(v);
      item = comma + 1;
    }
    p = item;
  }
  if (faults != 0 || all > 255) return false;
  // Item by item, for what is left.
  for (;;) {
    const char* const s = p;
    while (static_cast<unsigned char>(*p - '0') <= 9 && p - s < 4) ++p;
    const auto len = static_cast<std::size_t>(p - s);
    if (len == 0 || len > 3 || (len > 1 && *s == '0') || out == out_end) return false;
    unsigned v = 0;
    for (const char* d = s; d != p; ++d) v = v * 10 + static_cast<unsigned>(*d - '0');
    if (v > 255) return false;
    *out++ = static_cast<std::uint8_t>(v);
    while (is_blank(*p)) ++p;
    if (p == close) break;
    if (*p != ',') return false;  // a fourth digit, a fraction, an exponent, junk
    ++p;
    while (is_blank(*p)) ++p;
  }
  return out == out_end;
}

// Reads a chunk in the form peers write: {"kind":"chunk","transfer_id":"...","seq":N,
// "data":[...]}, compact up to the data array, the id printable ASCII without escapes;
// blanks may stand between the items and after the object. Nothing when the text is in
// any other form or faulty: the general reader then decides, and words the fault, so
// this can only be faster, never read differently.
std::optional<Chunk> read_plain_chunk(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto literal = [&](std::string_view s) {
    if (static_cast<std::size_t>(end - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0) return false;
    p += s.size();
    return true;
  };
  Chunk c;
  if (!literal(R"({"kind":"chunk","transfer_id":")")) return std::nullopt;
  const char* const id = p;
  while (p != end && *p != '"') {
    if (*p < 0x20 || *p > 0x7e || *p == '\\') return std::nullopt;
    ++p;
  }
  c.transfer_id.assign(id, p);
  if (!literal(R"(","seq":)")) return std::nullopt;
  // seq: no leading zero, at most 4294967295.
  const char* const digits = p;
  std::uint64_t seq = 0;
  while (p != end && *p >= '0' && *p <= '9' && p - digits < 11) seq = seq * 10 + static_cast<unsigned>(*p++ - '0');
  const std::ptrdiff_t n_digits = p - digits;
  if (n_digits == 0 || n_digits > 10 || (*digits == '0' && n_digits > 1) || seq > 0xffffffffu) return std::nullopt;
  c.seq = static_cast<std::uint32_t>(seq);
  if (!literal(R"(,"data":[)")) return std::nullopt;

  // The items end at the first ']': any other character than digits, blanks and commas
  // before it sends the text to the general reader anyway. What follows it is checked
  // first, so that the item reader may look two characters past the ']' (at most to the
  // '}'). The items number the commas plus one: the bytes are sized once.
  const char* const close = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(end - p)));
  if (close == nullptr) return std::nullopt;
  const char* tail = close + 1;
  while (tail != end && is_blank(*tail)) ++tail;
  if (tail == end || *tail != '}') return std::nullopt;
  ++tail;
  while (tail != end && is_blank(*tail)) ++tail;
  if (tail != end) return std::nullopt;
  const char* first = p;
  while (is_blank(*first)) ++first;
  if (first != close) {
    c.data.resize(count_commas(p, close) + 1);
    if (!read_items(p, close, c.data.data(), c.data.data() + c.data.size())) return std::nullopt;
  }
  return c;
}

}  // namespace

std::string file_msg_text(const FileMsg& msg) {
  if (const auto* c = std::get_if<Chunk>(&msg)) return write_chunk<std::string>(*c);
  return json::to_text(msg);
}

std::vector<std::uint8_t> serialize_file_msg(const FileMsg& msg) {
  if (const auto* c = std::get_if<Chunk>(&msg)) return write_chunk<std::vector<std::uint8_t>>(*c);
  const std::string text = json::to_text(msg);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<FileMsg, json::Error> detail::deserialize_file_msg_in_general(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  json::ParseOptions options;
  options.pack_byte_arrays = true;  // chunk bytes: one byte per item, not one tree node
  return json::read_text<FileMsg>(text, options);
}

Result<FileMsg, json::Error> deserialize_file_msg(std::span<const std::uint8_t> payload) {
  if (auto chunk = read_plain_chunk(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()))) {
    return FileMsg(std::move(*chunk));
  }
  return detail::deserialize_file_msg_in_general(payload);
}

Result<std::size_t, std::string> identify_file_msg_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 7> kKinds = {"offer-upload", "offer-download", "accept", "reject",
                                                             "chunk",        "ack",            "complete"};
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return i;
  }
  std::string text = "unknown variant `" + std::string(kind) + "`, expected one of ";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (i != 0) text += ", ";
    text += "`" + std::string(kKinds[i]) + "`";
  }
  return Err{std::move(text)};
}

std::string redacted_reader_error(std::string_view error) {
  const std::size_t cut = error.find_first_of("\"`");
  std::string out(error.substr(0, cut));
  if (cut != std::string_view::npos) out += "... (redacted, " + std::to_string(error.size()) + " chars)";
  return out;
}

}  // namespace qm
