/*
 * Turns strings, numbers and whole value trees into compact JSON text appended to the caller's
 * string. Strings pass through append_quoted and floating point numbers through format_shortest,
 * while value() walks a tree by calling the other Writer methods recursively. They share
 * pending_comma_, which holds what the previous call left behind, so calls must come in document
 * order, with key() before each member's value. Nothing here checks that order.
 */
#include "client/core/json/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "client/core/json/json_parse.hpp"

namespace qm::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, sizeof buf);
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // The plain run up to j is copied in one piece; j equal to the size means nothing is left to
    // escape or check.
    std::size_t j = detail::find_special(s, i);
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    auto c = static_cast<unsigned char>(s[j]);
    if (c < 0x80) {
      append_escape(out, c);
      i = j + 1;
      continue;
    }
    std::size_t n = detail::utf8_sequence_length(s, j);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not valid UTF-8
      // Only one byte is skipped, so the scan resumes right after it and a valid character that
      // follows is kept.
      i = j + 1;
    } else {
      out.append(s.data() + j, n);
      i = j + n;
    }
  }
  out.push_back('"');
}

namespace {

template <class F>
std::string format_shortest(F d) {
  if (!std::isfinite(d)) return "null";
  std::string out;
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  // The sign is already in `out`, so negative zero comes out as "-0.0" and reads back with its
  // sign.
  if (d == 0) return out + "0.0";
  // Shortest round-trip digits in scientific form: "d.ddde±x".
  char buf[40];
  // `d` still has type F here, so a float gets the shortest digits for a float: 0.1f gives "0.1",
  // not the longer digits of its double value.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars accepts a leading minus but not a plus, so the plus has to be stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // the decimal point sits after kk digits
  // A k of zero or more is the count of zeros to add before the point: 1500 has digits "15", kk 4
  // and k 2, giving "1500.0".
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get -kk zeros after the point: 0.001 has kk -2. The last power of ten laid
    // out this way is 0.00001 (kk -4); 0.000001 becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_double(double d) { return format_shortest(d); }
std::string format_float(float f) { return format_shortest(f); }

Writer& Writer::key(std::string_view k) {
  separate();
  append_quoted(out_, k);
  out_.push_back(':');
  pending_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
  pending_comma_ = true;
  return *this;
}

template <class Int>
Writer& Writer::integer(Int n) {
  separate();
  char buf[24];  // a 64-bit integer's 20 digits and its sign
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  pending_comma_ = true;
  return *this;
}

Writer& Writer::u64(std::uint64_t n) { return integer(n); }
Writer& Writer::i64(std::int64_t n) { return integer(n); }

Writer& Writer::f64(double d) {
  separate();
  out_ += format_double(d);
  pending_comma_ = true;
  return *this;
}

Writer& Writer::f32(float f) {
  separate();
  out_ += format_float(f);
  pending_comma_ = true;
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return boolean(v.as_bool());
    case Kind::PosInt: return u64(v.as_uint());
    case Kind::NegInt: return i64(v.as_negint());
    case Kind::Float: return f64(v.as_float());
    case Kind::String: return string(v.as_string());
    case Kind::Array:
      begin_array();
      for (const Value& item : v.items()) value(item);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

}  // namespace qm::json
