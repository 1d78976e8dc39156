/*
 * Exercises reading and writing of typed JSON records. The sample types state their wire shape in
 * constexpr json_enum, json_record and json_union functions; read_text uses that shape to fill a
 * value and to_text turns the value back into text. Most tests are tables pairing an input with
 * "ok" or an exact fault text, so a change in wording, or in which fault is noticed first, fails a
 * row. The tolerant reader instead works on a parsed document and takes its shape as an argument.
 */
#include "client/core/json/json_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::json {
namespace sample {

enum class Color : std::uint8_t { Red, Green, Blue };
// Names pair with enumerators by position, so "green" reads as Color::Green. Without with_index an
// integer such as 0 is refused.
constexpr auto json_enum(For<Color>) { return enumeration<Color>("red", "green", "blue"); }

enum class Format : std::uint8_t { Text, Png };
// with_index also accepts the zero-based position, so 1 and "png" both read as Png. Writing still
// uses the name.
constexpr auto json_enum(For<Format>) { return enumeration<Format>("text", "png").with_index(); }

struct Inner {
  std::uint8_t a = 0;
  std::optional<std::string> b;
};
constexpr auto json_record(For<Inner>) {
  return record<Inner>("Inner", field<&Inner::a>("a"), field<&Inner::b>("b"));
}

struct Sample {
  std::uint32_t id = 0;
  std::string name;
  bool flag = true;
  std::vector<std::uint16_t> list;
  std::pair<std::uint32_t, std::uint32_t> size{};
  Color color = Color::Red;
  std::optional<Inner> inner;
  std::int64_t delta = 0;
};
constexpr auto json_record(For<Sample>) {
  using S = Sample;
  // The order here is also that of the array form and of writing. Only id and name must be
  // present, so [1,"x"] is accepted and [1] is not. An alias is a second spelling of one field:
  // giving both id and identifier is a duplicate, reported under `id`.
  return record<S>("Sample", field<&S::id>("id").alias("identifier"), field<&S::name>("name"),
                   field<&S::flag>("flag").or_default(), field<&S::list>("list").or_default(),
                   field<&S::size>("size").or_default(), field<&S::color>("color").or_default(),
                   field<&S::inner>("inner"), field<&S::delta>("delta").or_default());
}

struct Start {
  std::string what;
};
struct Stop {};
// The inherited constructors let a plain Start or Stop convert to a Cmd, which assignments such as
// cmd = Stop{} rely on. A default Cmd holds Start, the first alternative.
struct Cmd : std::variant<Start, Stop> {
  using variant::variant;
};
constexpr auto json_record(For<Start>) { return record<Start>("Start", field<&Start::what>("what")); }
constexpr auto json_record(For<Stop>) { return record<Stop>("Stop"); }
// Tags pair with the variant's alternatives by position, so they must stay in the order Start,
// Stop. An op of 1 selects Stop just as "stop" does.
constexpr auto json_union(For<Cmd>) { return tagged_union<Cmd>("Cmd", "op", "start", "stop").with_index(); }

struct Holder {
  Cmd cmd;
  Document body;  // free-form: any JSON, null included
  std::optional<Format> format;
};
constexpr auto json_record(For<Holder>) {
  // omit_default leaves an empty format out of the text. body has no default and must be sent,
  // even if only as null.
  return record<Holder>("Holder", field<&Holder::cmd>("cmd"), field<&Holder::body>("body"),
                        field<&Holder::format>("format").omit_default());
}

// Holders carried in a second wire format (names only, every member written) beside one
// in their own, and a field of the first format after both.
struct Carrier {
  std::vector<Holder> other;
  Holder own;
  std::optional<Format> after;
};
constexpr auto json_record(For<Carrier>) {
  // names_only and every_member reach into the nested Holders: an op or format given as an integer
  // is refused, and an empty format is written as null despite its omit_default. They must not
  // affect own or after.
  return record<Carrier>("Carrier", field<&Carrier::other>("other").or_default().names_only().every_member(),
                         field<&Carrier::own>("own"), field<&Carrier::after>("after").omit_default());
}

// A service that spells its keys several ways; blank texts count as absent.
struct Sess {
  std::string id;
  bool tls = false;
};
// Converts the value of one candidate key. It returns false with fault set for a non-string, an
// empty string or one made of spaces alone; find_first_not_of gives npos for the last two. A tab
// is not blank here. out changes only on success.
bool non_blank(const Value& v, std::string& out, std::string& fault) {
  if (!v.is_string() || v.as_string().find_first_not_of(' ') == std::string_view::npos) {
    fault = "blank";
    return false;
  }
  out = v.as_string();
  return true;
}
constexpr auto kTolerantSess =
    record<Sess>("Sess", field<&Sess::id>("session_id").alias("sid").alias("id").with<non_blank>(),
                 field<&Sess::tls>("multiplex_tls").alias("tls").or_default());

}  // namespace sample

namespace {

using namespace sample;

template <class T>
std::string outcome(const Result<T, Error>& r) {
  return r ? "ok" : r.error().text();
}

TEST(JsonRecord, RecordFaultsUseTheStandardTexts) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // Some rows settle which fault wins or how a number is classed. An id of 256 fits u32, so the
  // fault comes from the u8 in inner. [true] for size reports the element's type before the short
  // length. 9223372036854775808 stays an integer and gets a range fault, while
  // -9223372036854775809 is classed as floating point and gets a type fault. Keys match by exact
  // case, so "Name":5 is skipped as unknown.
  const Case cases[] = {
      {R"({"id":1,"name":"x"})", "ok"},
      {R"({"name":"x","identifier":7})", "ok"},
      {R"({"id":1,"name":"x","unknown":{"deep":[1,{"x":null}]},"Name":5})", "ok"},
      {R"({"id":1,"identifier":2,"name":"x"})", "duplicate field `id`"},
      {R"({"id":1,"name":"x","name":"x"})", "duplicate field `name`"},
      {R"({"name":"x"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":256,"name":"x","inner":{"a":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"id":-1,"name":"x"})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":4294967296,"name":"x"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":1.0,"name":"x"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":1e2,"name":"x"})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"id":"1","name":"x"})", "invalid type: string \"1\", expected u32"},
      {R"({"id":1,"name":null})", "invalid type: null, expected a string"},
      {R"({"id":1,"name":"x","flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":1,"name":"x","flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":1,"name":"x","flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":1,"name":"x","list":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"id":1,"name":"x","list":[1,70000]})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":1,"name":"x","size":[800]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"id":1,"name":"x","size":[true]})", "invalid type: boolean `true`, expected u32"},
      {R"({"id":1,"name":"x","size":[800,600,1]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"id":1,"name":"x","size":{}})", "invalid type: map, expected a tuple of size 2"},
      {R"({"id":1,"name":"x","color":"green"})", "ok"},
      {R"({"id":1,"name":"x","color":{"blue":null}})", "ok"},
      {R"({"id":1,"name":"x","color":{"blue":{}}})", "ok"},
      {R"({"id":1,"name":"x","color":{"blue":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":1,"name":"x","color":{"red":null,"blue":null}})", "invalid value: map, expected map with a single key"},
      {R"({"id":1,"name":"x","color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":1,"name":"x","color":{"pink":null}})", "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"({"id":1,"name":"x","color":"RED"})", "unknown variant `RED`, expected one of `red`, `green`, `blue`"},
      {R"({"id":1,"name":"x","color":null})", "invalid type: null, expected string or map"},
      {R"({"id":1,"name":"x","color":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"id":1,"name":"x","inner":null})", "ok"},
      {R"({"id":1,"name":"x","inner":[3]})", "ok"},
      {R"({"id":1,"name":"x","inner":[]})", "invalid length 0, expected struct Inner with 2 elements"},
      {R"({"id":1,"name":"x","inner":[3,"b",1]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"id":1,"name":"x","inner":5})", "invalid type: integer `5`, expected struct Inner"},
      {R"({"id":1,"name":"x","inner":{"b":"y"}})", "missing field `a`"},
      {R"({"id":1,"name":"x","delta":-9223372036854775808})", "ok"},
      {R"({"id":1,"name":"x","delta":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":1,"name":"x","delta":-9223372036854775809})", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"([1,"x"])", "ok"},
      {R"([1,"x",false,[2],[3,4],"blue",[5,null],-6])", "ok"},
      {R"([1])", "invalid length 1, expected struct Sample with 8 elements"},
      {R"([1,"x",false,[],[1,2],"red",null,0,9])", "invalid length 9, expected 8 elements in sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"({"id":1,"name":"x"} 5)", "trailing characters at line 1 column 21"},
      {R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_text<Sample>(c.text)), c.outcome) << c.text;
}

TEST(JsonRecord, ReadsValuesIntoTheirFields) {
  auto s = read_text<Sample>(R"({"list":[1,2],"identifier":9,"name":"n\u00e9","color":{"blue":null},"inner":{"a":3,"b":null},"size":[800,600],"flag":false,"delta":-5})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->id, 9u);
  EXPECT_EQ(s->name, "n\xc3\xa9");
  EXPECT_FALSE(s->flag);
  EXPECT_EQ(s->list, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(s->size, (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  EXPECT_EQ(s->color, Color::Blue);
  ASSERT_TRUE(s->inner);
  EXPECT_EQ(s->inner->a, 3);
  EXPECT_FALSE(s->inner->b);
  EXPECT_EQ(s->delta, -5);

  // Absent fields keep the record's own initial values.
  auto d = read_text<Sample>(R"({"id":1,"name":""})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->flag);
  EXPECT_EQ(d->color, Color::Red);
  EXPECT_FALSE(d->inner);
}

TEST(JsonRecord, EnumerationsMayAcceptTheirPosition) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // Two names make 0 and 1 the valid positions, so 2 is a range fault. -1 and 1.0 are not taken as
  // positions at all and get the type fault.
  const Case cases[] = {
      {"1", "ok"},
      {R"("png")", "ok"},
      {R"({"png":null})", "ok"},
      {"2", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"-1", "invalid type: integer `-1`, expected string or map"},
      {"1.0", "invalid type: floating point `1.0`, expected string or map"},
      {R"("gif")", "unknown variant `gif`, expected `text` or `png`"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_text<Format>(c.text)), c.outcome) << c.text;
}

TEST(JsonRecord, NestedTaggedUnionsReadTheirTagAnywhere) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // In the array form the first item is the tag and lengths count what follows it: ["start"] has
  // length 0, ["start","x","y"] length 2. Stop has no fields, so extra members are skipped
  // whatever their type, as with "what":1.
  const Case cases[] = {
      {R"({"cmd":{"op":"start","what":"x"},"body":null})", "ok"},
      {R"({"cmd":{"what":"x","op":"start"},"body":1})", "ok"},
      {R"({"cmd":{"op":"stop","what":1,"x":[{}]},"body":{}})", "ok"},
      {R"({"cmd":{"op":1},"body":0})", "ok"},
      {R"({"cmd":["start","x"],"body":[1]})", "ok"},
      {R"({"cmd":["stop"],"body":[1],"format":1})", "ok"},
      {R"({"cmd":{"op":2},"body":0})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"cmd":{"op":"Start"},"body":0})", "unknown variant `Start`, expected `start` or `stop`"},
      {R"({"cmd":{"op":"start","op":"stop"},"body":0})", "duplicate field `op`"},
      {R"({"cmd":{"what":"x"},"body":0})", "missing field `op`"},
      {R"({"cmd":[],"body":0})", "missing field `op`"},
      {R"({"cmd":["start"],"body":0})", "invalid length 0, expected struct variant Cmd::Start with 1 element"},
      {R"({"cmd":["start","x","y"],"body":0})", "invalid length 2, expected 1 element in sequence"},
      {R"({"cmd":"start","body":0})", "invalid type: string \"start\", expected internally tagged enum Cmd"},
      {R"({"cmd":{"op":true},"body":0})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"cmd":{"op":"start"},"body":0})", "missing field `what`"},
      {R"({"cmd":{"op":"stop"}})", "missing field `body`"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_text<Holder>(c.text)), c.outcome) << c.text;

  auto h = read_text<Holder>(R"({"body":{"k":[1,"two",null]},"cmd":{"what":"go","op":"start"}})");
  ASSERT_TRUE(h);
  ASSERT_TRUE(std::holds_alternative<Start>(h->cmd));
  EXPECT_EQ(std::get<Start>(h->cmd).what, "go");
  // The tag was read last but is written first, and cmd precedes body as declared.
  EXPECT_EQ(to_text(*h), R"({"cmd":{"op":"start","what":"go"},"body":{"k":[1,"two",null]}})");
  h->format = Format::Png;
  h->cmd = Stop{};
  EXPECT_EQ(to_text(*h), R"({"cmd":{"op":"stop"},"body":{"k":[1,"two",null]},"format":"png"})");
}

TEST(JsonRecord, AFieldCanHoldItsRecordsInAnotherFormat) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // The first row gives integers where own and after allow them, and names inside other. In the
  // second row the first element passes and the next is refused, so the rules last beyond one
  // element. A format of 5 is a type fault, not a range fault, because names_only considers no
  // positions.
  const Case cases[] = {
      {R"({"other":[{"cmd":{"op":"stop"},"body":0,"format":"png"}],"own":{"cmd":{"op":1},"body":0,"format":1},"after":1})",
       "ok"},
      {R"({"other":[{"cmd":{"op":"stop"},"body":0},{"cmd":{"op":1},"body":0}],"own":{"cmd":{"op":1},"body":0}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"other":[{"cmd":[1],"body":0}],"own":{"cmd":{"op":1},"body":0}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"other":[{"cmd":["stop"],"body":0,"format":1}],"own":{"cmd":{"op":1},"body":0}})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"other":[{"cmd":["stop"],"body":0,"format":5}],"own":{"cmd":{"op":1},"body":0}})",
       "invalid type: integer `5`, expected string or map"},
      // A fault inside leaves the format's rules behind it: the next reading is the type's own.
      {R"({"own":{"cmd":{"op":1},"body":0},"after":1})", "ok"},
  };
  // Row order matters: the last row means something only after a row that failed inside other.
  for (const Case& c : cases) EXPECT_EQ(outcome(read_text<Carrier>(c.text)), c.outcome) << c.text;

  Carrier c;
  c.other.resize(1);
  c.other[0].cmd = Start{"x"};
  c.own.cmd = Stop{};
  // body was never set and writes null. The empty format shows as null within other but is absent
  // from own, as is the empty after.
  EXPECT_EQ(to_text(c),
            R"({"other":[{"cmd":{"op":"start","what":"x"},"body":null,"format":null}],"own":{"cmd":{"op":"stop"},"body":null}})");
  c.other[0].format = Format::Text;
  c.after = Format::Png;
  EXPECT_EQ(to_text(c),
            R"({"other":[{"cmd":{"op":"start","what":"x"},"body":null,"format":"text"}],"own":{"cmd":{"op":"stop"},"body":null},"after":"png"})");
}

TEST(JsonRecord, TopLevelTaggedUnionFaultsOfTheScanCarryAPosition) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // Faults met while looking for the tag carry a position; a fault in the chosen alternative's own
  // fields, like the missing `what`, does not. The duplicate is reported where the second "op" key
  // ends, column 18, and a map used as the tag at the colon before it, column 6.
  const Case cases[] = {
      {R"({"what":"x","op":"start"})", "ok"},
      {R"({"op":"start","op":"stop"})", "duplicate field `op` at line 1 column 18"},
      {R"({"op":"begin"})", "unknown variant `begin`, expected `start` or `stop` at line 1 column 13"},
      {R"({})", "missing field `op` at line 1 column 2"},
      {R"([])", "missing field `op` at line 1 column 2"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Cmd at line 1 column 1"},
      {R"({"op":{"a":1}})", "invalid type: map, expected variant identifier at line 1 column 6"},
      {R"({"op":"start"})", "missing field `what`"},
      {R"({"op":"start","what":"x"},)", "trailing characters at line 1 column 26"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_text<Cmd>(c.text)), c.outcome) << c.text;
}

TEST(JsonRecord, TolerantReadingTriesEveryKeyInOrder) {
  struct Case {
    std::string_view text;
    std::string_view id;  // or the fault
    bool tls;
  };
  // A value that fails conversion is passed over for the next key: 5 is no string and "  " is
  // blank, so id supplies "abc". Of repeated keys the last wins. A quoted "true" is not a boolean,
  // so tls comes from its alias or else stays false. When no key yields an id, the fault is a
  // missing field, not the converter's "blank".
  const Case cases[] = {
      {R"({"session_id":5,"sid":"  ","id":"abc"})", "abc", false},
      {R"({"sid":"a","sid":"b","tls":true})", "b", true},
      {R"({"id":"x","multiplex_tls":"true","tls":true})", "x", true},
      {R"({"id":"x","multiplex_tls":"true"})", "x", false},
      {R"([])", "missing field `session_id`", false},
      {R"({"sid":" "})", "missing field `session_id`", false},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc);
    auto s = read_tolerant(doc->root(), kTolerantSess);
    // Either branch checks the row: an unexpected success compares its id with the fault text, and
    // an unexpected fault compares its text with the id.
    if (s) {
      EXPECT_EQ(s->id, c.id) << c.text;
      EXPECT_EQ(s->tls, c.tls) << c.text;
    } else {
      EXPECT_EQ(s.error().text(), c.id) << c.text;
    }
  }
}

TEST(JsonRecord, WritesFieldsInDeclaredOrder) {
  // flag keeps its default and still appears in the text, because or_default alone does not omit
  // anything.
  Sample s;
  s.id = 3;
  s.name = "a\"b";
  s.list = {1, 2};
  s.size = {4, 5};
  s.color = Color::Green;
  s.inner = Inner{7, "q"};
  s.delta = -1;
  EXPECT_EQ(to_text(s),
            R"({"id":3,"name":"a\"b","flag":true,"list":[1,2],"size":[4,5],"color":"green","inner":{"a":7,"b":"q"},"delta":-1})");
  // Sample has no operator==, so the round trip is checked by writing the value read back and
  // comparing texts.
  auto back = read_text<Sample>(to_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(to_text(*back), to_text(s));
}

}  // namespace
}  // namespace qm::json
