/*
 * Checks the exact text the JSON writer produces: string escaping, number formatting, and the
 * separators that chained calls place between members and items.
 */
#include "client/core/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The control bytes need an explicit length, since the leading NUL would otherwise end the
  // string. The literal is split after \xff because b is a hex digit and would join the escape. ED
  // A0 80 encodes a surrogate, which UTF-8 forbids; each of its three bytes becomes its own
  // U+FFFD.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD, so the output always parses.
      {"a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, DoublesUseTheShortestFormThatReadsBack) {
  struct Case {
    double in;
    std::string_view out;
  };
  // Whole values keep ".0", which marks them as floating point. In these rows exponents appear
  // from 1e16 upwards and from 1e-6 downwards. JSON has no NaN or infinity, hence null.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_double(c.in), c.out) << c.in;
  // Widened to double, 0.1f would print as 0.10000000149011612, so floats need a shortest form of
  // their own.
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(16777216.0f), "16777216.0");
}

TEST(JsonWriter, SeparatesMembersAndItemsWithoutWhitespace) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a").begin_array().u64(1).i64(-2).f64(0.5).null().begin_object().end_object().begin_array().end_array().end_array();
  w.key("b").boolean(true);
  w.key("c").begin_object().key("d").string("e").end_object();
  w.key("e\"").i64(std::numeric_limits<std::int64_t>::min());
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,-2,0.5,null,{},[]],"b":true,"c":{"d":"e"},"e\"":-9223372036854775808})");
}

}  // namespace
}  // namespace qm::json
