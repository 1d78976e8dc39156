#pragma once
// Compact JSON writer: no whitespace, keys in the order the caller writes them.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object().key("type").string("ping").key("n").u64(7).end_object();
//   // out == R"({"type":"ping","n":7})"
//
// Strings: \" and \\ escaped, \b \t \n \f \r in short form, other control characters as
// \u00xx (lower-case hex), everything else as raw UTF-8. Bytes that are not valid UTF-8
// are written as U+FFFD, so the output is always valid JSON.
// Numbers: integers in plain decimal; doubles in the shortest form that reads back to the
// same double, always with a "." or an exponent ("1.0", "0.001", "1e30", "1.5e-7");
// NaN and infinities, which JSON cannot hold, as null.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/core/json/json_value.hpp"

namespace qm::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() {
    separate();
    out_.push_back('{');
    pending_comma_ = false;
    return *this;
  }
  Writer& end_object() {
    out_.push_back('}');
    pending_comma_ = true;
    return *this;
  }
  Writer& begin_array() {
    separate();
    out_.push_back('[');
    pending_comma_ = false;
    return *this;
  }
  Writer& end_array() {
    out_.push_back(']');
    pending_comma_ = true;
    return *this;
  }
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  Writer& f64(double d);
  Writer& f32(float f);
  Writer& boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    pending_comma_ = true;
    return *this;
  }
  Writer& null() {
    separate();
    out_ += "null";
    pending_comma_ = true;
    return *this;
  }
  // A whole value tree.
  Writer& value(const Value& v);

  std::string& out() { return out_; }

 private:
  // A comma goes before every value or key that follows another in the same container;
  // key() clears the flag, so a member's value never gets one.
  void separate() {
    if (pending_comma_) out_.push_back(',');
  }
  template <class Int>
  Writer& integer(Int n);

  std::string& out_;
  bool pending_comma_ = false;
};

// Appends `s` as a JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view s);

// The shortest text that reads back to `d`, laid out as described above.
std::string format_double(double d);
std::string format_float(float f);

}  // namespace qm::json
