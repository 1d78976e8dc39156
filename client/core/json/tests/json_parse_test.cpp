/*
 * Checks the JSON parser, and along with it the writer, the record reader and Document::clone.
 * Faults are compared by their full text, so wording, line and column are part of what is fixed
 * here. Where the parser has an optional faster form, packed byte arrays or Base64 decoded during
 * the scan, the same text is parsed with and without it and the trees or faults must agree. Round
 * trips feed the writer's output back to the parser, so those tests rely on both sides.
 */
#include "client/core/json/json_parse.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <random>
#include <string>

#include "client/core/json/json_record.hpp"
#include "client/core/json/json_writer.hpp"

namespace qm::json {
namespace {

ParseOptions packing() {
  ParseOptions o;
  o.pack_byte_arrays = true;
  return o;
}

// The fault of a text, which must be the same whether byte arrays are packed or not.
std::string fault_of(std::string_view text) {
  // Both parses run on each text, so a row in the fault table also covers the packing path. A
  // disagreement is recorded as a failure, and the plain parse's fault is what the caller
  // compares.
  auto doc = parse(text);
  auto packed = parse(text, packing());
  std::string fault = doc ? "ok" : doc.error().text();
  EXPECT_EQ(packed ? "ok" : packed.error().text(), fault) << text;
  return fault;
}

TEST(JsonParse, SyntaxFaultsNameThePlaceWhereTheScannerStopped) {
  struct Case {
    std::string_view text;
    std::string_view fault;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,2 ,\n]", "trailing comma at line 2 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,2 x", "expected `,` or `]` at line 1 column 6"},
      {"[1,01]", "invalid number at line 1 column 5"},
      {"[7,256,1]", "ok"},
      {"[7,1.5e1,-1,\"a\",[2]]", "ok"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},  // form feed is not whitespace
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // an encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // an overlong form
      {"\"\\n\xf5\x80\x80\x80\"", "invalid unicode code point at line 1 column 8"},
      {"\"\xff\\n\"", "invalid unicode code point at line 1 column 5"},  // bad byte before an escape
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {" \t\r\n[ 1 , {\"a\" : null } ]\n\r\t ", "ok"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

TEST(JsonParse, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  // 127 open brackets are the deepest nesting accepted; one more fails at the 128th bracket
  // itself, before any closing bracket is read.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(fault_of(ok), "ok");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(fault_of(deep), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays count towards the same limit. The text is never closed, which does not
  // matter because the limit is met before its end.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"k\":[";
  // The 64th "{" is level 127; its "[" at byte 384 would be level 128.
  EXPECT_EQ(fault_of(mixed), "recursion limit exceeded at line 1 column 384");
}

TEST(JsonParse, NumbersKeepTheirKindAndExactValue) {
  // The long integers sit on both sides of the 64-bit edges: 2^64-1 and -2^63 still fit, and the
  // numbers one step further out must fall back to Float.
  auto doc = parse(
      "[0, 255, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808, -9223372036854775809,"
      " 1.0, -0, 1E2, 1e-400, 0.5e1]");
  ASSERT_TRUE(doc) << doc.error().text();
  auto items = doc->root().items();
  // ASSERT, because the lines below index up to items[11] without a check of their own.
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0], Value::uint(0));
  EXPECT_EQ(items[1], Value::uint(255));
  EXPECT_EQ(items[2], Value::uint(18446744073709551615u));
  EXPECT_EQ(items[3].kind(), Kind::Float);  // beyond 64 bits
  EXPECT_EQ(items[4], Value::integer(-1));
  EXPECT_EQ(items[5], Value::integer(INT64_MIN));
  EXPECT_EQ(items[6].kind(), Kind::Float);
  EXPECT_EQ(items[7], Value::number(1.0));  // a fraction makes a float, even .0
  // An integer zero has no sign to keep, so "-0" has to become a Float; signbit tells it apart
  // from 0.0.
  EXPECT_EQ(items[8].kind(), Kind::Float);
  EXPECT_TRUE(std::signbit(items[8].as_float()));
  EXPECT_EQ(items[9], Value::number(100.0));
  // Float values compare by their bits, so this also requires the zero to be positive.
  EXPECT_EQ(items[10], Value::number(0.0));  // underflow reads as zero
  EXPECT_EQ(items[11], Value::number(5.0));
}

TEST(JsonParse, PlainStringsAreViewsOfTheTextAndEscapedOnesAreDecoded) {
  std::string text = R"({"plain":"abc","esc":"a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00","a":1,"a":2})";
  auto doc = parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  const Value& root = doc->root();
  ASSERT_EQ(root.size(), 4u);  // the duplicate is kept, in order
  EXPECT_EQ(root.members()[0].key, "plain");
  std::string_view plain = root.find("plain")->as_string();
  EXPECT_EQ(plain, "abc");
  // The address must fall inside `text`, which shows that the string was not copied. `text` has to
  // stay alive and unchanged for as long as `doc` is used.
  EXPECT_GE(plain.data(), text.data());
  EXPECT_LT(plain.data(), text.data() + text.size());
  EXPECT_EQ(root.find("esc")->as_string(), "a\"b\\c/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*root.find("a"), Value::uint(2));  // lookups see the last occurrence
  // Index 2 is the first "a", which find() passes over because it searches from the back.
  EXPECT_EQ(root.members()[2].value, Value::uint(1));
  EXPECT_EQ(root.find("missing"), nullptr);
}

TEST(JsonParse, LimitsRefuseOversizedStringsAndArrays) {
  ParseOptions limits;
  limits.max_string_bytes = 3;
  limits.max_array_items = 2;
  // Both limits are inclusive: three bytes and two items are exactly at them and pass.
  EXPECT_TRUE(parse(R"(["abc",[1,2]])", limits));
  auto s = parse(R"(["abcd"])", limits);
  ASSERT_FALSE(s);
  // Column 7 is the closing quote, so the length is judged when the whole string has been scanned.
  EXPECT_EQ(s.error().text(), "string longer than 3 bytes at line 1 column 7");
  auto a = parse("[1,2,3]", limits);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "array longer than 2 items");
  // The packed path has to count items as well, and give the same fault at the same place.
  limits.pack_byte_arrays = true;
  auto packed = parse("[1,2,3]", limits);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().text(), a.error().text());
}

// Byte arrays held packed read, compare, copy and write like the item-by-item tree; an
// array with any other item stays a tree of items, from the first item on.
TEST(JsonParse, PackedByteArraysBehaveAsArrays) {
  // The blanks in "b" check that whitespace between items does not stop packing. In "w" the 300
  // comes after a 7 that could have been packed, so the parser has to turn to a tree without
  // losing that item.
  const std::string_view text = R"({"b":[0, 1,255 ],"w":[7,300,2],"n":[[1,2],[3,"x"]],"p":[4,5]})";
  auto plain = parse(text);
  auto packed = parse(text, packing());
  ASSERT_TRUE(plain && packed);
  // Only one side is packed here, so the comparison takes the item-by-item branch rather than
  // comparing bytes.
  EXPECT_EQ(plain->root(), packed->root());
  const Value& b = *packed->root().find("b");
  ASSERT_TRUE(b.is_packed());
  EXPECT_EQ(std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end()), (std::vector<std::uint8_t>{0, 1, 255}));
  // items() builds a PosInt Value from the stored byte, so callers need not know which form the
  // array has.
  EXPECT_EQ(b.items()[2], Value::uint(255));
  EXPECT_FALSE(packed->root().find("w")->is_packed());
  EXPECT_EQ(packed->root().find("w")->items()[0], Value::uint(7));
  EXPECT_TRUE(packed->root().find("n")->items()[0].is_packed());
  EXPECT_FALSE(packed->root().find("n")->items()[1].is_packed());

  std::string written;
  Writer(written).value(packed->root());
  EXPECT_EQ(written, R"({"b":[0,1,255],"w":[7,300,2],"n":[[1,2],[3,"x"]],"p":[4,5]})");
  // The clone copies the packed bytes as they are, so this comparison has packed arrays on both
  // sides.
  EXPECT_EQ(Document::clone(packed->root()), *packed);

  // Readers of bytes, of wider integers and of a pair must each accept the packed form of an
  // array.
  EXPECT_EQ(read<std::vector<std::uint8_t>>(b).value(), (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_EQ(read<std::vector<std::uint32_t>>(b).value(), (std::vector<std::uint32_t>{0, 1, 255}));
  EXPECT_EQ((read<std::pair<int, int>>(*packed->root().find("p")).value()), (std::pair<int, int>{4, 5}));
  // 300 does not fit a byte, and the fault must read the same whichever way the document was
  // parsed.
  auto wide = read<std::vector<std::uint8_t>>(*packed->root().find("w"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), read<std::vector<std::uint8_t>>(*plain->root().find("w")).error().text());
}

// Strings of every length around the vector widths, with a special byte at every place,
// go through the writer and back: covers the block scanner's edges and the escaping.
TEST(JsonParse, StringsSurviveAWriteAndReadAtEveryOffset) {
  // Besides characters that need an escape, the list has two-, three- and four-byte UTF-8
  // sequences, which may straddle a block edge, and \x7f, which is no control character to JSON.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f"};
  // Each length up to 70 is tried, then every seventh up to 133. Positions are tried one by one
  // for lengths below 40 and in steps of five above that, to keep the number of cases down.
  for (std::size_t len = 0; len < 140; len += (len < 70 ? 1 : 7)) {
    for (std::size_t at = 0; at <= len; at += (len < 40 ? 1 : 5)) {
      for (const std::string& sp : specials) {
        std::string s(len, 'x');
        s.insert(at, sp);
        std::string text;
        append_quoted(text, s);
        auto doc = parse(text);
        ASSERT_TRUE(doc) << doc.error().text();
        ASSERT_EQ(doc->root().as_string(), s) << len << " " << at;
      }
    }
  }
}

TEST(JsonParse, RandomTreesRoundTripThroughTheWriter) {
  // A fixed seed makes each run build the same trees, so a failure can be repeated.
  std::mt19937 rng(7);
  auto random_string = [&] {
    static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "\t", "\x02", "\xc3\xa9", "\xf0\x9f\x98\x80", "/"};
    std::string s;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += pieces[rng() % 10];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    // The text is built in the writer's own form, with no blanks, short escapes and shortest
    // numbers, because it is later compared with the output byte for byte.
    std::string text = "[";
    int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      if (i > 0) text += ",";
      std::string item;
      switch (rng() % 6) {
        case 0: item = std::to_string(rng()); break;
        // Adding 1 rules out "-0", which would read as a Float and come back as "-0.0".
        case 1: item = "-" + std::to_string(rng() % 1000 + 1); break;
        // The mask clears the sign and the lowest exponent bit. The exponent field can then never
        // be all ones, so the number is finite and format_double does not write null.
        case 2: item = format_double(std::bit_cast<double>((std::uint64_t{rng()} << 32 | rng()) & 0x7fefffffffffffffu)); break;
        case 3: append_quoted(item, random_string()); break;
        // The same key twice: both members have to survive in order, or the text would not match.
        case 4: item = "{\"k\":[true,false,null]," + std::string("\"k\":{}}"); break;
        default: append_quoted(item, random_string()); item = "{" + item + ":[]}"; break;
      }
      text += item;
    }
    text += "]";
    auto first = parse(text);
    ASSERT_TRUE(first) << first.error().text() << "\n" << text;
    std::string written;
    Writer(written).value(first->root());
    // Equal text shows that nothing was lost or reordered; the second parse then checks that the
    // trees match too, with floats compared by their bits.
    EXPECT_EQ(written, text);
    auto second = parse(written);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->root(), first->root());
  }
}

// Members named for Base64 decoding read exactly as without it; only canonical texts
// within the budget leave their bytes for the reader.
TEST(JsonParse, Base64MembersAreDecodedWhileScannedAndReadTheSame) {
  // The seed is fixed so that the large member has the same bytes in each run.
  std::mt19937 rng(7);
  std::string big_text;
  std::vector<std::uint8_t> big(1000);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < big.size(); i += 3) {  // 1000 = 333 groups and 1 byte over
    // Three bytes fill 24 bits, which are cut into four six-bit symbols, with "=" where a byte is
    // lacking. A last group holding only 'b' (0x62) gives 24 and 32, so "Yg==", the ending used in
    // the rows below.
    std::uint32_t v = std::uint32_t{big[i]} << 16;
    if (i + 1 < big.size()) v |= std::uint32_t{big[i + 1]} << 8;
    if (i + 2 < big.size()) v |= big[i + 2];
    big_text += kAlphabet[v >> 18];
    big_text += kAlphabet[(v >> 12) & 63];
    big_text += i + 1 < big.size() ? kAlphabet[(v >> 6) & 63] : '=';
    big_text += i + 2 < big.size() ? kAlphabet[v & 63] : '=';
  }
  // An empty `first` means that no decoded bytes may be offered, whether the text parses or not.
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> first;  // what the first "b" member decodes to
  };
  const std::vector<std::uint8_t> foob{'f', 'o', 'o', 'b'};
  const Case cases[] = {
      {R"({"b":")" + big_text + R"("})", big},
      {R"({"b" : "Zm9vYg==" ,"c":1})", foob},
      {R"({"b":""})", std::vector<std::uint8_t>{}},
      {R"([{"a":{"b":"Zm9vYg=="}}])", foob},                     // at any depth
      {R"({"c":"Zm9vYg=="})", std::nullopt},                      // another member
      {R"({"b":"Zh=="})", std::nullopt},                          // unused bits set
      {R"({"b":"Zm9vY"})", std::nullopt},                         // one symbol over
      {R"({"b":"Zm9v YmFy"})", std::nullopt},                     // a blank inside
      {R"({"b":"Zg==Zm9v"})", std::nullopt},                      // data after the padding
      {R"({"b":"Zm9v\/Zm9v"})", std::nullopt},                    // an escape: the reader's
      {R"({"b":"Zm9vYmFyYmF6"})", std::nullopt},                  // 9 bytes, over the budget
      {R"({"b":"Zm9v","b":"YmFy"})", std::vector<std::uint8_t>{'f', 'o', 'o'}},
      {R"({"b":"Zm9v)", std::nullopt},                            // faults as without
      {R"({"b":"Zm9v)" "\x01" R"("})", std::nullopt},
      {R"({"b":"Zm9v\u00e9"})", std::nullopt},
      {"{\"b\":\"Zm9v\xc3\xa9\"}", std::nullopt},
      {R"({"b":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    ParseOptions o;
    o.base64_key = "b";
    // Only the large text is longer than 1000 characters, and its budget is exactly its 1000
    // bytes. The other rows get 8, which "foob" fits and the nine-byte row exceeds by one.
    o.base64_max_bytes = c.text.size() > 1000 ? 1000 : 8;
    auto plain = parse(c.text);
    auto fused = parse(c.text, o);
    // The option must not change which texts are accepted; where both parses fail, the faults must
    // match and there is no tree to look at.
    ASSERT_EQ(plain.ok(), fused.ok()) << c.text;
    if (!plain) {
      EXPECT_EQ(fused.error().text(), plain.error().text()) << c.text;
      continue;
    }
    EXPECT_EQ(fused->root(), plain->root()) << c.text;
    // The row with an array at its root keeps its "b" inside "a". The result is null for the row
    // that has no "b".
    const Value* b = fused->root().is_array() ? fused->root().item(0).find("a")->find("b") : fused->root().find("b");
    // find() gives the last member of a name; the first is the one the table speaks of.
    if (fused->root().is_object() && fused->root().size() == 2 && fused->root().members()[0].key == "b") {
      // In the row with two "b" members the expected bytes are those of "Zm9v", while find() would
      // return "YmFy".
      b = &fused->root().members()[0].value;
    }
    std::vector<std::uint8_t> bytes;
    // The null and kind checks come first, because as_string() requires a string and one row holds
    // a number.
    bool taken = b != nullptr && b->is_string() && detail::take_decoded_base64(b->as_string(), bytes);
    ASSERT_EQ(taken, c.first.has_value()) << c.text;
    if (taken) EXPECT_EQ(bytes, *c.first) << c.text;
  }
  detail::clear_decoded_base64();
}

TEST(JsonParse, CloneOwnsItsStorage) {
  // Declared outside the inner scope, so it outlives both the text and the document it was cloned
  // from.
  Document copy;
  {
    // "plain" has no escape and is a view into `text`, while "esc\n" is decoded into the arena of
    // `doc`; the clone has to copy strings from both places.
    std::string text = R"({"s":"plain","e":"esc\n","n":[1,-2,0.5,null,true]})";
    auto doc = parse(text);
    ASSERT_TRUE(doc);
    copy = Document::clone(doc->root());
    text.assign(text.size(), '#');  // the clone must not look at the text any more
  }
  std::string out;
  // By now `text` and `doc` are destroyed, so writing the tree reads only storage held by `copy`.
  Writer(out).value(copy.root());
  EXPECT_EQ(out, R"({"s":"plain","e":"esc\n","n":[1,-2,0.5,null,true]})");
}

}  // namespace
}  // namespace qm::json
