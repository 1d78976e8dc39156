/*
 * Tests the JSON envelope, the strictness of Base64 decoding and the image hash. Envelope cases
 * compare exact written text, read equivalent spellings into one value, and check refused payloads
 * by the start of their error text. Hash cases use fixed expected values and compare piecewise
 * with one-shot input.
 */
#include "client/core/clipboard/envelope.hpp"

#include <gtest/gtest.h>

#include "client/core/base/base64.hpp"
#include "client/core/clipboard/siphash.hpp"

namespace qm::clipboard {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Pins the member order and the absence of spaces. Two bytes of input need one '=' of padding,
// four bytes need two.
TEST(ClipboardEnvelope, WritesKindThenBytesCompactly) {
  EXPECT_EQ(serialize_clipboard_envelope(text_envelope("hi")), R"({"kind":"text","bytes":"aGk="})");
  const std::uint8_t sig[] = {137, 80, 78, 71};
  EXPECT_EQ(serialize_clipboard_envelope(png_envelope(sig)), R"({"kind":"png","bytes":"iVBORw=="})");
}

TEST(ClipboardEnvelope, LargestWrittenEnvelopeIsItsDocumentedSize) {
  const std::string text(1048576, 'x');
  const std::string out = serialize_clipboard_envelope(text_envelope(text));
  // 1048576 bytes make 349526 groups of three, the last one padded, so 1398104 Base64 characters;
  // the JSON around them adds 26.
  EXPECT_EQ(out.size(), 1398130u);
}

TEST(ClipboardEnvelope, ReadsEveryAcceptedForm) {
  const ClipboardEnvelope hi{EnvelopeKind::Text, "aGk="};
  for (std::string_view payload : {
           R"({"kind":"text","bytes":"aGk="})",
           R"({"bytes":"aGk=","kind":"text"})",
           R"( {"extra":{"a":[1,2]},"kind":"text","bytes":"aGk="} )",
           R"({"kind":"text","bytes":"aG\u006b="})",
           R"(["text","aGk="])",
       }) {
    auto e = read_clipboard_envelope(payload);
    ASSERT_TRUE(e.ok()) << payload << ": " << e.error();
    EXPECT_EQ(*e, hi) << payload;
  }
  auto empty = read_clipboard_envelope(R"({"kind":"png","bytes":""})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->kind, EnvelopeKind::Png);
}

// The array cases count elements after the tag, so ["text"] has length 0 and ["text","a","b"] has
// 2 where one is wanted. Kind names are case-sensitive, and a bare string is refused even when it
// spells a valid kind.
TEST(ClipboardEnvelope, RefusesWithTheReadersText) {
  struct Case {
    std::string_view payload;
    std::string_view error_prefix;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"kind":"text","bytes":"a","bytes":"b"})", "duplicate field `bytes`"},
           {R"({"kind":"text","kind":"png","bytes":"a"})", "duplicate field `kind`"},
           {R"({"kind":"Text","bytes":"a"})", "unknown variant of 4 bytes, expected `text` or `png`"},
           {R"({"kind":"format-list","clipboard_id":"c","sequence":1,"files":[]})",
            "unknown variant of 11 bytes, expected `text` or `png`"},
           {R"({"bytes":"a"})", "missing field `kind`"},
           {R"({"kind":"png"})", "missing field `bytes`"},
           {R"({"kind":1,"bytes":"a"})", "invalid type: integer `1`"},
           {R"({"kind":"text","bytes":5})", "invalid type: integer `5`, expected a string"},
           {R"(["text"])", "invalid length 0"},
           {R"(["text","a","b"])", "invalid length 2"},
           {R"({"kind":"text","bytes":"a"} x)", "trailing characters"},
           {R"("text")", "invalid type: string of 4 bytes"},
       }) {
    auto e = read_clipboard_envelope(c.payload);
    ASSERT_FALSE(e.ok()) << c.payload;
    // Comparing the start leaves the rest of the reader's message open.
    EXPECT_TRUE(e.error().starts_with(c.error_prefix)) << c.payload << " gave " << e.error();
  }
}

// Puts a marker string where an error could quote it: as the kind in object form, as the tag in
// array form, and after the end of the document.
TEST(ClipboardEnvelope, ErrorsNeverCarryStringValues) {
  for (std::string_view payload : {
           R"({"kind":"hunter2-secret","bytes":"a"})",
           R"(["hunter2-secret","x"])",
           R"({"kind":"text","bytes":"x"} "hunter2-secret")",
       }) {
    auto e = read_clipboard_envelope(payload);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().find("hunter2"), std::string::npos) << e.error();
  }
  // The quoted value holds both an escaped quote and the sequence that ends an unknown variant's
  // name, yet must be taken as one string. The escape counts as one, so the content is 16 long.
  EXPECT_EQ(redact_reader_error(R"(invalid type: string "p\"w`, expected x", expected u64)"),
            "invalid type: string of 16 bytes, expected u64");
}

// "PNG" fails because case matters, and a boolean gives a type error instead of an unknown
// variant.
TEST(ClipboardEnvelope, IdentifiesKindsExactly) {
  auto doc = json::parse(R"(["text","png","PNG",true])");
  ASSERT_TRUE(doc.ok());
  auto items = doc->root().items();
  EXPECT_EQ(identify_clipboard_envelope_kind(items[0]).value(), EnvelopeKind::Text);
  EXPECT_EQ(identify_clipboard_envelope_kind(items[1]).value(), EnvelopeKind::Png);
  EXPECT_FALSE(identify_clipboard_envelope_kind(items[2]).ok());
  auto b = identify_clipboard_envelope_kind(items[3]);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().starts_with("invalid type: boolean `true`")) << b.error();
}

TEST(ClipboardBase64, RoundTripsAndDecodesStrictly) {
  // Lengths 0 to 6 reach each padding case: none, two and one.
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const auto enc = base64::encode(bytes(s));
    auto dec = base64::decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(*dec, bytes(s));
  }
  EXPECT_EQ(base64::encode(bytes("foobar")), "Zm9vYmFy");
  // Besides missing, extra or misplaced padding, blanks and the URL alphabet, this holds
  // non-canonical endings: in "aGl=" and "aR==" the last character sets bits that belong to no
  // byte, unlike "aGk=" and "aQ==".
  for (std::string_view bad : {"aGk", "aGk=\n", "aG k=", "aGl=", "aQ==x", "a===", "=aGk", "aGk=aGk=", "aR==", "a-_=",
                               "aGk==", "Zm9v\nYmFy"}) {
    EXPECT_FALSE(base64::decode(bad).ok()) << bad;
  }
}

TEST(ClipboardImageFingerprint, CoversLengthAndBytes) {
  // Known SipHash-1-3 values under keys (0, 0): CPython's bytes hash with a zero secret.
  SipHash13 abc(0, 0);
  abc.update(std::vector<std::uint8_t>{'a', 'b', 'c'});
  EXPECT_EQ(abc.finish(), 13851880170939887858ULL);
  // Twenty bytes make two whole words and four left over, while "abc" above uses the leftover path
  // alone.
  std::vector<std::uint8_t> twenty(20);
  for (std::size_t i = 0; i < 20; ++i) twenty[i] = static_cast<std::uint8_t>(i);
  SipHash13 h20(0, 0);
  h20.update(twenty);
  EXPECT_EQ(h20.finish(), 7178233520606413056ULL);
  const std::vector<std::uint8_t> a = {1, 2, 3, 4}, b = {1, 2, 3, 5};
  EXPECT_EQ(image_fingerprint(a), image_fingerprint(a));
  EXPECT_NE(image_fingerprint(a), image_fingerprint(b));
  // Streaming in odd pieces gives the one-shot value.
  std::vector<std::uint8_t> big(1000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  SipHash13 one(3, 9), pieces(3, 9);
  one.update(big);
  // The cuts fall inside words: 5 bytes stay pending, the next 13 complete that word, fill another
  // and leave 2, and the last 982 complete the third word before 122 whole ones.
  pieces.update(std::span(big).subspan(0, 5));
  pieces.update(std::span(big).subspan(5, 13));
  pieces.update(std::span(big).subspan(18));
  EXPECT_EQ(one.finish(), pieces.finish());
}

}  // namespace
}  // namespace qm::clipboard
