#include "client/core/json/json_parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "client/core/base/base64.hpp"
#include "client/core/base/percent.hpp"
#include "client/core/base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json {

namespace {

// Member strings decoded from Base64 during a parse, until a reader takes them.
struct DecodedBase64 {
  const char* text = nullptr;
  std::size_t size = 0;
  std::vector<std::uint8_t> bytes;
};

// Never inlined, so a coroutine that parses never keeps one thread's table across a suspension.
[[gnu::noinline]] std::vector<DecodedBase64>& thread_decoded() {
  thread_local std::vector<DecodedBase64> decoded;
  return decoded;
}

}  // namespace

namespace detail {

std::size_t find_special(std::string_view s, std::size_t from) {
  const char* p = s.data() + from;
  const char* const end = s.data() + s.size();
#if defined(__SSE2__)
  // One signed compare against 0x20 catches both control bytes and bytes >= 0x80.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(0x20);
  auto special = [&](const char* at) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)),
                        _mm_cmplt_epi8(c, limit));
  };
  while (end - p >= 64) {
    __m128i m0 = special(p), m1 = special(p + 16), m2 = special(p + 32), m3 = special(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))) != 0) {
      std::uint64_t mask = static_cast<std::uint32_t>(_mm_movemask_epi8(m0)) |
                           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(m1))) << 16) |
                           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(m2))) << 32) |
                           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(m3))) << 48);
      return static_cast<std::size_t>(p - s.data()) + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
    p += 64;
  }
  while (end - p >= 16) {
    int mask = _mm_movemask_epi8(special(p));
    if (mask != 0) return static_cast<std::size_t>(p - s.data()) + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return static_cast<std::size_t>(p - s.data());
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const utf8::Decoded d = utf8::decode(s.substr(i));
  return d.valid ? d.size : 0;
}

bool take_decoded_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  auto& decoded = thread_decoded();
  for (auto it = decoded.rbegin(); it != decoded.rend(); ++it) {
    if (it->text == text.data() && it->size == text.size()) {
      out = std::move(it->bytes);
      decoded.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

void clear_decoded_base64() {
  auto& decoded = thread_decoded();
  decoded.clear();
  if (decoded.capacity() > 16) std::vector<DecodedBase64>().swap(decoded);
}

std::string tagged_expectation(std::string_view union_name) {
  std::string s = "internally tagged enum ";
  s += union_name;
  return s;
}

bool match_tag(const Value& tag, const TagTable& tags, std::size_t& index, std::string& fault) {
  if (tag.is_string()) {
    std::string_view name = tag.as_string();
    for (std::size_t i = 0; i < tags.names.size(); ++i) {
      if (tags.names[i] == name) {
        index = i;
        return true;
      }
    }
    fault = unknown_variant(name, tags.names);
    return false;
  }
  if (tags.accept_index && tag.kind() == Kind::PosInt) {
    if (tag.as_uint() < tags.names.size()) {
      index = static_cast<std::size_t>(tag.as_uint());
      return true;
    }
    fault = invalid_value("integer `" + std::to_string(tag.as_uint()) + "`",
                          "variant index 0 <= i < " + std::to_string(tags.names.size()));
    return false;
  }
  fault = invalid_type(tag, "variant identifier");
  return false;
}

}  // namespace detail

namespace {

// Per-thread scratch stacks: children are gathered here while their container is open,
// then copied to the document's arena in one piece. Reused across parses.
struct Scratch {
  std::vector<Value> values;
  std::vector<Member> members;
  std::string text;
  std::vector<std::uint8_t> bytes;  // a byte array being packed
};

[[gnu::noinline]] Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number that std::from_chars found out of range is too large (true) or too
// small (false, it then reads as zero).
bool decimal_overflows(std::string_view num) {
  std::size_t i = (!num.empty() && num[0] == '-') ? 1 : 0;
  long magnitude = 0;
  bool seen_nonzero = false;
  long int_digits = 0;
  for (; i < num.size() && is_digit(num[i]); ++i) {
    if (seen_nonzero || num[i] != '0') {
      seen_nonzero = true;
      ++int_digits;
    }
  }
  if (seen_nonzero) {
    magnitude = int_digits - 1;
  }
  if (i < num.size() && num[i] == '.') {
    ++i;
    long k = 0;
    for (; i < num.size() && is_digit(num[i]); ++i) {
      ++k;
      if (!seen_nonzero && num[i] != '0') {
        seen_nonzero = true;
        magnitude = -k;
      }
    }
  }
  long exponent = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
    for (; i < num.size() && is_digit(num[i]); ++i) {
      if (exponent < 100000000) exponent = exponent * 10 + (num[i] - '0');
    }
    if (neg) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options, Scratch& scratch, detail::Arena& arena)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()), text_(text),
        options_(options), scratch_(scratch), arena_(arena) {}

  bool parse_value(int depth, Value& out);
  bool parse_tagged(const detail::TagTable& tags, Value& rest, std::size_t& variant);
  bool at_end() {
    skip_ws();
    if (cur_ != end_) return fail_peek("trailing characters");
    return true;
  }
  Error take_error() { return Error(std::move(fault_), position_of(fault_at_)); }

 private:
  void skip_ws() {
    while (cur_ != end_ && is_ws(*cur_)) ++cur_;
  }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }

  // A fault at the last byte consumed.
  bool fail_here(std::string message) {
    fault_ = std::move(message);
    fault_at_ = offset();
    return false;
  }
  // A fault at the next byte, the one the scanner looked at without taking it.
  bool fail_peek(std::string message) {
    fault_ = std::move(message);
    fault_at_ = std::min(offset() + 1, text_.size());
    return false;
  }
  Position position_of(std::size_t index) const {
    Position pos{1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      if (begin_[i] == '\n') {
        ++pos.line;
        line_start = i + 1;
      }
    }
    pos.column = static_cast<std::uint32_t>(index - line_start);
    return pos;
  }

  bool parse_literal(std::string_view rest) {
    for (char expected : rest) {
      if (cur_ == end_) return fail_here("EOF while parsing a value");
      if (*cur_++ != expected) return fail_here("expected ident");
    }
    return true;
  }
  bool parse_number(Value& out);
  bool parse_string(std::string_view& out);
  bool parse_member_value(int depth, std::string_view key, Value& out);
  bool decode_base64_string(std::string_view& out);
  bool parse_escaped(const char* start, const char* at, bool bad_utf8, std::string_view& out);
  bool parse_hex4(std::uint32_t& out);
  bool parse_array(int depth, Value& out);
  int parse_byte_run(Value& out);
  bool parse_object(int depth, Value& out);
  bool parse_colon() {
    skip_ws();
    if (cur_ == end_) return fail_peek("EOF while parsing an object");
    if (*cur_ != ':') return fail_peek("expected `:`");
    ++cur_;
    return true;
  }
  bool check_string_length(std::size_t n) {
    if (n > options_.max_string_bytes) {
      return fail_here("string longer than " + std::to_string(options_.max_string_bytes) + " bytes");
    }
    return true;
  }
  bool too_many_items() {
    return fail_here("array longer than " + std::to_string(options_.max_array_items) + " items");
  }
  Value finish_array(std::size_t base) {
    std::span<const Value> items(scratch_.values.data() + base, scratch_.values.size() - base);
    Value v = Value::array({arena_.copy_of(items), items.size()});
    scratch_.values.resize(base);
    return v;
  }
  Value finish_object(std::size_t base) {
    std::span<const Member> members(scratch_.members.data() + base, scratch_.members.size() - base);
    Value v = Value::object({arena_.copy_of(members), members.size()});
    scratch_.members.resize(base);
    return v;
  }
  bool parse_tag_value(const detail::TagTable& tags, std::size_t& variant);

  const char* const begin_;
  const char* cur_;
  const char* const end_;
  std::string_view text_;
  const ParseOptions& options_;
  Scratch& scratch_;
  detail::Arena& arena_;
  std::string fault_;
  std::size_t fault_at_ = 0;
  std::size_t base64_used_ = 0;
};

bool Parser::parse_value(int depth, Value& out) {
  skip_ws();
  if (cur_ == end_) return fail_peek("EOF while parsing a value");
  switch (*cur_) {
    case '"': {
      ++cur_;
      std::string_view s;
      if (!parse_string(s)) return false;
      out = Value::string(s);
      return true;
    }
    case '{':
      if (depth >= kMaxDepth) return fail_peek("recursion limit exceeded");
      ++cur_;
      return parse_object(depth + 1, out);
    case '[':
      if (depth >= kMaxDepth) return fail_peek("recursion limit exceeded");
      ++cur_;
      return parse_array(depth + 1, out);
    case 't':
      ++cur_;
      out = Value::boolean(true);
      return parse_literal("rue");
    case 'f':
      ++cur_;
      out = Value::boolean(false);
      return parse_literal("alse");
    case 'n':
      ++cur_;
      out = Value::null();
      return parse_literal("ull");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return parse_number(out);
    default:
      return fail_peek("expected value");
  }
}

bool Parser::parse_number(Value& out) {
  // Local copies of the cursor let the digit loops stay in registers.
  const char* const start = cur_;
  const char* p = cur_;
  const char* const end = end_;
  auto digits = [&] {
    while (p != end && is_digit(*p)) ++p;
  };
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (p == end) {
    cur_ = p;
    return fail_here("EOF while parsing a value");
  }
  char first = *p++;
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    if (p != end && is_digit(*p)) {
      cur_ = p;
      return fail_peek("invalid number");
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    // Up to 19 digits always fit 64 bits; only longer runs need the overflow checks.
    const char* fast_end = end - p > 18 ? p + 18 : end;
    while (p != fast_end && is_digit(*p)) significand = significand * 10 + static_cast<std::uint64_t>(*p++ - '0');
    while (p != end && is_digit(*p)) {
      auto d = static_cast<std::uint64_t>(*p++ - '0');
      if (!is_float && (__builtin_mul_overflow(significand, 10u, &significand) ||
                        __builtin_add_overflow(significand, d, &significand))) {
        is_float = true;  // too large for 64 bits: read as a double
      }
    }
  } else {
    cur_ = p;
    return fail_here("invalid number");
  }
  if (p != end && *p == '.') {
    ++p;
    cur_ = p;
    if (p == end) return fail_peek("EOF while parsing a value");
    if (!is_digit(*p)) return fail_peek("invalid number");
    digits();
    is_float = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    cur_ = p;
    if (p == end) return fail_here("EOF while parsing a value");
    bool digit = is_digit(*p++);
    cur_ = p;
    if (!digit) return fail_here("invalid number");
    digits();
    is_float = true;
  }
  cur_ = p;
  if (!is_float) {
    if (!negative) {
      out = Value::uint(significand);
    } else if (significand == 0) {
      out = Value::number(-0.0);
    } else if (significand <= (std::uint64_t{1} << 63)) {
      out = Value::integer(static_cast<std::int64_t>(0 - significand));
    } else {
      out = Value::number(-static_cast<double>(significand));
    }
    return true;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, cur_, d);
  if (ec == std::errc::result_out_of_range) {
    if (decimal_overflows({start, static_cast<std::size_t>(cur_ - start)})) return fail_here("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != cur_) {
    return fail_here("invalid number");
  }
  out = Value::number(d);
  return true;
}

bool Parser::parse_hex4(std::uint32_t& out) {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return fail_here("EOF while parsing a string");
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_digit_value(cur_[i]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  cur_ += 4;
  if (!ok) return fail_here("invalid escape");
  out = v;
  return true;
}

// After the opening quote. Strings without escapes are returned as views of the text.
bool Parser::parse_string(std::string_view& out) {
  const char* start = cur_;
  bool bad_utf8 = false;
  std::size_t i = detail::find_special(text_, offset());
  for (;;) {
    if (i == text_.size()) {
      cur_ = end_;
      return fail_here("EOF while parsing a string");
    }
    auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      cur_ = begin_ + i + 1;
      if (bad_utf8) return fail_here("invalid unicode code point");
      out = std::string_view(start, static_cast<std::size_t>(begin_ + i - start));
      return check_string_length(out.size());
    }
    if (c == '\\') return parse_escaped(start, begin_ + i, bad_utf8, out);
    if (c < 0x20) {
      cur_ = begin_ + i + 1;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    std::size_t n = detail::utf8_sequence_length(text_, i);
    if (n == 0) {
      bad_utf8 = true;
      n = 1;
    }
    i = detail::find_special(text_, i + n);
  }
}

bool Parser::parse_member_value(int depth, std::string_view key, Value& out) {
  if (!options_.base64_key.empty() && key == options_.base64_key) {
    skip_ws();
    if (cur_ != end_ && *cur_ == '"') {
      ++cur_;
      std::string_view s;
      if (!decode_base64_string(s)) return false;
      out = Value::string(s);
      return true;
    }
  }
  return parse_value(depth, out);
}

// After the opening quote of a member string named by base64_key: decodes it while it
// scans it. Whatever the decoder cannot settle (escapes, a byte outside the alphabet
// before the last group, more bytes than allowed, the end of the text) goes to
// parse_string from the start, which then reads it exactly as it reads any string.
bool Parser::decode_base64_string(std::string_view& out) {
  const char* const start = cur_;
  const std::size_t avail = static_cast<std::size_t>(end_ - start) / 4;
  // All the strings of one parse share one budget, so a message of many such members
  // holds no more decoded bytes than one of them may have.
  const std::size_t budget = options_.base64_max_bytes - base64_used_;
  const std::size_t limit = budget / 3 + 1;  // groups worth decoding
  const std::size_t room = std::min(avail, limit);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(3 * room + 3);
  // The vector zero-fills what it grows by: grown a slice at a time, just ahead of the
  // decoder, so the fill stays in cache.
  constexpr std::size_t kSliceGroups = 8192;
  std::size_t groups = 0;
  while (groups < room) {
    const std::size_t m = std::min(kSliceGroups, room - groups);
    bytes.resize(3 * (groups + m));
    const std::size_t done = base64::decode_groups(start + 4 * groups, m, bytes.data() + 3 * groups);
    groups += done;
    if (done < m) break;
  }
  // The rest up to the closing quote is the last group at most, when the text is canonical.
  const std::size_t tail_at = static_cast<std::size_t>(start - begin_) + 4 * groups;
  const std::size_t close = detail::find_special(text_, tail_at);
  const std::size_t tail = close - tail_at;
  if (close == text_.size() || text_[close] != '"' || (tail != 0 && tail != 4)) return parse_string(out);
  std::size_t n = 3 * groups;
  std::uint8_t last[3];
  int last_len = 0;
  if (tail == 4) {
    auto r = base64::decode_into(text_.substr(tail_at, 4), last);
    if (!r) return parse_string(out);
    last_len = static_cast<int>(*r);
    n += *r;
  }
  if (n > budget) return parse_string(out);
  bytes.resize(n);
  if (last_len > 0) std::memcpy(bytes.data() + 3 * groups, last, static_cast<std::size_t>(last_len));
  // A short text behind which much more of the message came needs little of the room.
  if (bytes.capacity() > 2 * n + 4096) bytes.shrink_to_fit();
  cur_ = begin_ + close + 1;
  out = std::string_view(start, static_cast<std::size_t>(begin_ + close - start));
  if (!check_string_length(out.size())) return false;
  base64_used_ += n;
  thread_decoded().push_back({out.data(), out.size(), std::move(bytes)});
  return true;
}

// `bad_utf8`: the plain run before the first escape already held a byte that is not UTF-8.
bool Parser::parse_escaped(const char* start, const char* at, bool bad_utf8, std::string_view& out) {
  std::string& buf = scratch_.text;
  buf.assign(start, at);
  cur_ = at;
  for (;;) {
    // cur_ is at a backslash.
    ++cur_;
    if (cur_ == end_) return fail_here("EOF while parsing a string");
    char e = *cur_++;
    switch (e) {
      case '"': buf.push_back('"'); break;
      case '\\': buf.push_back('\\'); break;
      case '/': buf.push_back('/'); break;
      case 'b': buf.push_back('\b'); break;
      case 'f': buf.push_back('\f'); break;
      case 'n': buf.push_back('\n'); break;
      case 'r': buf.push_back('\r'); break;
      case 't': buf.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (cur_ == end_) return fail_here("EOF while parsing a string");
          if (*cur_++ != '\\') return fail_here("unexpected end of hex escape");
          if (cur_ == end_) return fail_here("EOF while parsing a string");
          if (*cur_++ != 'u') return fail_here("unexpected end of hex escape");
          std::uint32_t low = 0;
          if (!parse_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(buf, cp);
        break;
      }
      default: return fail_here("invalid escape");
    }
    // Copy the plain run up to the next special byte.
    std::size_t i = offset();
    for (;;) {
      std::size_t j = detail::find_special(text_, i);
      buf.append(begin_ + i, begin_ + j);
      if (j == text_.size()) {
        cur_ = end_;
        return fail_here("EOF while parsing a string");
      }
      auto c = static_cast<unsigned char>(text_[j]);
      if (c == '"') {
        cur_ = begin_ + j + 1;
        if (bad_utf8) return fail_here("invalid unicode code point");
        if (!check_string_length(buf.size())) return false;
        out = arena_.copy_of(std::string_view(buf));
        return true;
      }
      if (c == '\\') {
        cur_ = begin_ + j;
        break;
      }
      if (c < 0x20) {
        cur_ = begin_ + j + 1;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      std::size_t n = detail::utf8_sequence_length(text_, j);
      if (n == 0) {
        bad_utf8 = true;
        n = 1;
      }
      buf.append(begin_ + j, begin_ + j + n);
      i = j + n;
    }
  }
}

// At the first item of an array: reads items while they are integers from 0 to 255,
// straight into bytes. Gives 1 with the packed array in `out` when the array ends there,
// 0 on a fault (the same fault, at the same place, as the item-by-item path), and -1 when
// an item of any other form comes: the bytes read so far are then on the scratch stack as
// items, and the cursor is at that item for the item-by-item path to go on.
int Parser::parse_byte_run(Value& out) {
  auto& bytes = scratch_.bytes;
  bytes.clear();
  const char* p = cur_;
  const char* const end = end_;
  while (bytes.size() < options_.max_array_items) {
    const char* q = p;
    if (q == end || !is_digit(*q)) break;
    unsigned v = static_cast<unsigned>(*q++ - '0');
    if (v != 0 && q != end && is_digit(*q)) {
      v = v * 10 + static_cast<unsigned>(*q++ - '0');
      if (q != end && is_digit(*q)) v = v * 10 + static_cast<unsigned>(*q++ - '0');
    }
    if (v > 255 || (q != end && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E'))) break;
    bytes.push_back(static_cast<std::uint8_t>(v));
    p = q;
    while (p != end && is_ws(*p)) ++p;
    cur_ = p;
    if (p == end) return fail_peek("EOF while parsing a list") ? 1 : 0;
    if (*p == ',') {
      ++p;
      while (p != end && is_ws(*p)) ++p;
      cur_ = p;
      if (p != end && *p == ']') return fail_peek("trailing comma") ? 1 : 0;
      continue;
    }
    if (*p == ']') {
      cur_ = p + 1;
      out = Value::byte_array({arena_.copy_of(std::span<const std::uint8_t>(bytes)), bytes.size()});
      // A big run's buffer goes now, not at the end of the parse: it is not needed twice.
      if (bytes.capacity() > (std::size_t{1} << 20)) std::vector<std::uint8_t>().swap(bytes);
      return 1;
    }
    return fail_peek("expected `,` or `]`") ? 1 : 0;
  }
  cur_ = p;
  for (std::uint8_t b : bytes) scratch_.values.push_back(Value::uint(b));
  return -1;
}

bool Parser::parse_array(int depth, Value& out) {
  std::size_t base = scratch_.values.size();
  skip_ws();
  if (cur_ == end_) return fail_peek("EOF while parsing a list");
  if (*cur_ == ']') {
    ++cur_;
    out = Value::array({});
    return true;
  }
  if (options_.pack_byte_arrays && is_digit(*cur_)) {
    int packed = parse_byte_run(out);
    if (packed >= 0) return packed == 1;
  }
  for (;;) {
    Value item;
    if (!parse_value(depth, item)) return false;
    scratch_.values.push_back(item);
    if (scratch_.values.size() - base > options_.max_array_items) return too_many_items();
    skip_ws();
    if (cur_ == end_) return fail_peek("EOF while parsing a list");
    char c = *cur_;
    if (c == ',') {
      ++cur_;
      skip_ws();
      if (cur_ != end_ && *cur_ == ']') return fail_peek("trailing comma");
      continue;
    }
    if (c == ']') {
      ++cur_;
      break;
    }
    return fail_peek("expected `,` or `]`");
  }
  out = finish_array(base);
  return true;
}

bool Parser::parse_object(int depth, Value& out) {
  std::size_t base = scratch_.members.size();
  skip_ws();
  if (cur_ == end_) return fail_peek("EOF while parsing an object");
  if (*cur_ == '}') {
    ++cur_;
    out = Value::object({});
    return true;
  }
  bool first = true;
  for (;;) {
    if (cur_ == end_) return fail_peek("EOF while parsing a value");
    if (*cur_ != '"') return fail_peek(!first && *cur_ == '}' ? "trailing comma" : "key must be a string");
    first = false;
    ++cur_;
    Member m;
    if (!parse_string(m.key) || !parse_colon() || !parse_member_value(depth, m.key, m.value)) return false;
    scratch_.members.push_back(m);
    skip_ws();
    if (cur_ == end_) return fail_peek("EOF while parsing an object");
    char c = *cur_;
    if (c == ',') {
      ++cur_;
      skip_ws();
      continue;
    }
    if (c == '}') {
      ++cur_;
      break;
    }
    return fail_peek("expected `,` or `}`");
  }
  out = finish_object(base);
  return true;
}

// The tag value: a container is refused before it is scanned; a scalar is read whole and
// then checked, so its fault stands after it.
bool Parser::parse_tag_value(const detail::TagTable& tags, std::size_t& variant) {
  skip_ws();
  if (cur_ == end_) return fail_peek("EOF while parsing a value");
  if (*cur_ == '[' || *cur_ == '{') {
    return fail_here(invalid_type(*cur_ == '[' ? "sequence" : "map", "variant identifier"));
  }
  Value tag;
  if (!parse_value(1, tag)) return false;
  std::string fault;
  if (!detail::match_tag(tag, tags, variant, fault)) return fail_here(std::move(fault));
  return true;
}

bool Parser::parse_tagged(const detail::TagTable& tags, Value& rest, std::size_t& variant) {
  skip_ws();
  if (cur_ == end_) return fail_peek("EOF while parsing a value");
  if (*cur_ == '{') {
    ++cur_;
    std::size_t base = scratch_.members.size();
    bool found = false;
    skip_ws();
    if (cur_ == end_) return fail_peek("EOF while parsing an object");
    bool first = true;
    while (first ? *cur_ != '}' : true) {
      if (cur_ == end_) return fail_peek("EOF while parsing a value");
      if (*cur_ != '"') return fail_peek(!first && *cur_ == '}' ? "trailing comma" : "key must be a string");
      first = false;
      ++cur_;
      Member m;
      if (!parse_string(m.key)) return false;
      if (m.key == tags.key) {
        if (found) {
          skip_ws();
          return fail_here(duplicate_field(tags.key));
        }
        if (!parse_colon() || !parse_tag_value(tags, variant)) return false;
        found = true;
      } else {
        if (!parse_colon() || !parse_member_value(1, m.key, m.value)) return false;
        scratch_.members.push_back(m);
      }
      skip_ws();
      if (cur_ == end_) return fail_peek("EOF while parsing an object");
      if (*cur_ == ',') {
        ++cur_;
        skip_ws();
        continue;
      }
      if (*cur_ == '}') break;
      return fail_peek("expected `,` or `}`");
    }
    ++cur_;
    if (!found) return fail_here(missing_field(tags.key));
    rest = finish_object(base);
    return true;
  }
  if (*cur_ == '[') {
    ++cur_;
    std::size_t base = scratch_.values.size();
    skip_ws();
    if (cur_ == end_) return fail_peek("EOF while parsing a list");
    if (*cur_ == ']') {
      ++cur_;
      return fail_here(missing_field(tags.key));
    }
    if (!parse_tag_value(tags, variant)) return false;
    for (;;) {
      skip_ws();
      if (cur_ == end_) return fail_peek("EOF while parsing a list");
      if (*cur_ == ']') {
        ++cur_;
        break;
      }
      if (*cur_ != ',') return fail_peek("expected `,` or `]`");
      ++cur_;
      skip_ws();
      if (cur_ != end_ && *cur_ == ']') return fail_peek("trailing comma");
      Value item;
      if (!parse_value(1, item)) return false;
      scratch_.values.push_back(item);
      if (scratch_.values.size() - base > options_.max_array_items) return too_many_items();
    }
    rest = finish_array(base);
    return true;
  }
  Value other;
  if (!parse_value(0, other)) return false;
  return fail_here(invalid_type(other, detail::tagged_expectation(tags.union_name)));
}

// Nodes take roughly four times the bytes of compact text; start with a block near that
// so small documents need one allocation. A big text is as likely to be one long string
// (a frame) as many small values: its blocks grow from a small one, so a few large
// strings do not cost a block the size of the text.
std::size_t first_block_size(std::size_t text_size) {
  return std::clamp<std::size_t>(text_size * 4, 512, std::size_t{4} << 10);
}

// Keeps a thread's scratch from holding on to the memory of one huge document.
void trim(Scratch& s) {
  constexpr std::size_t kKeep = 1 << 16;
  if (s.values.capacity() > kKeep) std::vector<Value>().swap(s.values);
  if (s.members.capacity() > kKeep) std::vector<Member>().swap(s.members);
  if (s.text.capacity() > kKeep * 16) std::string().swap(s.text);
  if (s.bytes.capacity() > kKeep * 16) std::vector<std::uint8_t>().swap(s.bytes);
  s.values.clear();
  s.members.clear();
}

Error too_large() { return Error("JSON text longer than 4294967295 bytes"); }

}  // namespace

Result<Document, Error> parse(std::string_view text, const ParseOptions& options) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return Err{too_large()};
  if (!options.base64_key.empty()) detail::clear_decoded_base64();
  Scratch& scratch = thread_scratch();
  detail::Arena arena(first_block_size(text.size()));
  Parser parser(text, options, scratch, arena);
  Value root;
  bool ok = parser.parse_value(0, root) && parser.at_end();
  trim(scratch);
  if (!ok) return Err{parser.take_error()};
  return Document(root, std::move(arena));
}

namespace detail {

Result<TaggedDocument, Error> parse_tagged(std::string_view text, const TagTable& tags, const ParseOptions& options) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return Err{too_large()};
  if (!options.base64_key.empty()) clear_decoded_base64();
  Scratch& scratch = thread_scratch();
  Arena arena(first_block_size(text.size()));
  Parser parser(text, options, scratch, arena);
  Value rest;
  std::size_t variant = 0;
  bool ok = parser.parse_tagged(tags, rest, variant) && parser.at_end();
  trim(scratch);
  if (!ok) return Err{parser.take_error()};
  return TaggedDocument{Document(rest, std::move(arena)), variant};
}

}  // namespace detail

}  // namespace qm::json
