/*
 * Checks the JSON form of the printer frames in both directions. Parsing fails in two ways that
 * callers can tell apart: Parse for text that is not a well-formed frame, and Rejected for a
 * well-formed frame that breaks a content rule such as a size, a count or a mime type. Encoding
 * applies content rules as well, so a broken frame gives an error and no bytes. The debug
 * rendering is tested separately, because it must not show a document's data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/printing/printer_frame.hpp"

namespace qm {
namespace {

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A failed encoding is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs without reading a missing value.
std::string encode_text(const PrinterFrame& f) {
  auto b = encode_printer_frame(f);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().text());
  return b.ok() ? text_of(*b) : std::string();
}

// The mime argument goes into the list as raw JSON, so it carries its own quotes, and an empty
// string makes an empty list.
std::string printer_json(const std::string& id, const std::string& mime = "\"application/pdf\"") {
  return R"({"id":")" + id + R"(","display_name":"D","make_model":"M","color":true,"duplex":false,"mime_supported":[)" +
         mime + "]}";
}

// Only the first printer's id can be chosen; the others are p1, p2 and so on. With n = 0 the list
// is empty and the first id is unused.
std::string announce_json(std::size_t n, const std::string& first = "p") {
  std::string s = R"({"op":"announce","seq":1,"printers":[)";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + printer_json(i == 0 ? first : "p" + std::to_string(i));
  return s + "]}";
}

// What reads, and what it writes back: defaults filled in, absent values left out, "op"
// first, fields in their order.
TEST(PrinterFrame, ReadsAndWritesBackInCanonicalForm) {
  // Unknown fields (x, zz, extra) are dropped, at the top and inside nested objects. A null
  // total_bytes or pages counts as absent, "op" may come last on input, and 4294967295 is the
  // largest 32-bit sequence number. The raw strings with an x delimiter need it because
  // "(default)" followed by a quote would end a plain one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"op":"job-chunk","job_id":"j","seq":0,"data_b64":"QQ=="})",
       R"({"op":"job-chunk","job_id":"j","seq":0,"data_b64":"QQ==","last":false})"},
      {R"({"op":"job-request","job_id":"j","printer_id":"P","mime_type":"application/pdf","options":{}})",
       R"({"op":"job-request","job_id":"j","printer_id":"P","mime_type":"application/pdf","options":{"duplex":false,"color":false,"copies":0}})"},
      {R"({"job_id":"j","printer_id":"P","mime_type":"image/png","total_bytes":null,"title":"T","x":[1,{"y":2}],)"
       R"("options":{"copies":3,"media_size":"na_letter_8.5x11in","zz":1},"op":"job-request"})",
       R"({"op":"job-request","job_id":"j","printer_id":"P","mime_type":"image/png","title":"T","options":{"duplex":false,"color":false,"copies":3,"media_size":"na_letter_8.5x11in"}})"},
      {R"({"op":"job-done","job_id":"j","pages":null,"bytes":1048576})", R"({"op":"job-done","job_id":"j","bytes":1048576})"},
      {" {\"op\":\"job-accepted\",\"job_id\":\"\"}\r\n\t ", R"({"op":"job-accepted","job_id":""})"},
      {R"({"op":"job-error","job_id":"j","message":"a\"b\\c\n\u0001é"})",
       "{\"op\":\"job-error\",\"job_id\":\"j\",\"message\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"}"},
      {R"x({"op":"announce","seq":1,"printers":[{"id":"A","display_name":"A (default)","make_model":"A","color":true,"duplex":true,"mime_supported":[],"extra":0}]})x",
       R"x({"op":"announce","seq":1,"printers":[{"id":"A","display_name":"A (default)","make_model":"A","color":true,"duplex":true,"mime_supported":[]}]})x"},
      {R"({"op":"job-chunk","job_id":"j","seq":4294967295,"data_b64":"","last":true})",
       R"({"op":"job-chunk","job_id":"j","seq":4294967295,"data_b64":"","last":true})"},
  };
  for (const auto& [in, out] : cases) {
    auto f = parse_printer_frame(in);
    ASSERT_TRUE(f.ok()) << in << ": " << f.error().text();
    EXPECT_EQ(encode_text(*f), out) << in;
    // Reading the canonical text must give an equal frame, which shows that writing lost nothing
    // that was read.
    auto back = parse_printer_frame(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *f);
  }
}

TEST(PrinterFrame, RefusesWhatIsNotAFrameAsParseErrors) {
  // Among these are a byte order mark, invalid UTF-8, repeated keys, text after the object and an
  // "op" in other letter case. Whole numbers written as 1.0 or 1e2 are refused, and so is
  // 4294967296, one more than 32 bits hold. Null does not stand for absent everywhere: "title" and
  // "last" refuse it.
  const std::vector<std::string> cases = {
      "",
      "\xef\xbb\xbf{\"op\":\"job-accepted\",\"job_id\":\"j\"}",
      "{\"op\":\"job-error\",\"job_id\":\"\xff\",\"message\":\"m\"}",
      R"("job-accepted")", "5", "true", "null",
      R"({"job_id":"j"})",
      R"({"op":"job-accepted","op":"job-accepted","job_id":"j"})",
      R"({"op":"Job-Accepted","job_id":"j"})",
      R"({"op":"job_accepted","job_id":"j"})",
      R"({"op":5,"job_id":"j"})",
      R"({"op":"job-accepted","job_id":"j","job_id":"k"})",
      R"({"op":"job-accepted","job_id":"j"}{"op":"job-accepted","job_id":"j"})",
      R"({"op":"job-accepted","job_id":"j"},)",
      R"({"op":"job-chunk","job_id":"j","seq":4294967296,"data_b64":""})",
      R"({"op":"job-chunk","job_id":"j","seq":-1,"data_b64":""})",
      R"({"op":"job-chunk","job_id":"j","seq":1.0,"data_b64":""})",
      R"({"op":"job-chunk","job_id":"j","seq":1e2,"data_b64":""})",
      R"({"op":"job-chunk","job_id":"j","seq":"1","data_b64":""})",
      R"({"op":"job-chunk","job_id":"j","seq":1,"data_b64":"","last":null})",
      R"({"op":"job-chunk","job_id":"j","seq":1,"data_b64":"","last":1})",
      R"({"op":"job-request","job_id":"j","printer_id":"P","mime_type":"application/pdf","title":null,"options":{}})",
      R"({"op":"job-request","job_id":"j","printer_id":"P","mime_type":"application/pdf"})",
      R"({"op":"job-request","job_id":"j","printer_id":"P","mime_type":"application/pdf","options":{"copies":-1}})",
      R"({"op":"announce","seq":1,"printers":[{"id":"A"}]})",
      R"({"op":"job-done","job_id":"j","pages":4294967296})",
  };
  for (const auto& in : cases) {
    auto f = parse_printer_frame(in);
    ASSERT_FALSE(f.ok()) << in;
    EXPECT_EQ(f.error().kind, PrinterFrameError::Kind::Parse) << in;
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(f.error().text().rfind("printer parse: ", 0), 0u) << f.error().text();
  }
}

TEST(PrinterFrame, MissingFieldNamesTheFirstInOrder) {
  // job_id, printer_id and mime_type are all missing; the error names the one that comes first in
  // the frame's field order.
  auto f = parse_printer_frame(R"({"op":"job-request","options":{},"title":"t"})");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "printer parse: missing field `job_id`");
}

TEST(PrinterFrame, ParseErrorsDoNotQuoteStringValues) {
  auto f = parse_printer_frame(R"({"op":"job-chunk","job_id":"j","seq":"my secret \"title\"","data_b64":""})");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text().find("secret"), std::string::npos) << f.error().text();
  // The length is counted after unescaping: the two escaped quotes count as one character each,
  // which gives 17 and not 19.
  EXPECT_NE(f.error().text().find("string of 17 characters"), std::string::npos) << f.error().text();
}

TEST(PrinterFrame, NestingUpTo127LevelsReads) {
  auto nested = [](int levels) {  // the frame object is level 1
    // The frame takes one level, so 127 levels means 126 nested arrays. They sit in an unknown
    // field, so the limit holds for values that are otherwise ignored.
    return R"({"op":"job-accepted","job_id":"j","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_printer_frame(nested(127)).ok());
  auto deep = parse_printer_frame(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind, PrinterFrameError::Kind::Parse);
}

TEST(PrinterFrame, ContentRulesOnReading) {
  const std::string big(kMaxChunkB64Bytes, 'A');
  const std::string id128(128, 'i');
  std::string id43x3;
  // 43 characters of three bytes each: well under 128 characters but over 128 bytes, which shows
  // that the id limit counts bytes.
  for (int i = 0; i < 43; ++i) id43x3 += "\xe2\x82\xac";  // 129 bytes
  // An empty second value means the frame is accepted. Some cases fix the order of the checks: 65
  // printers with an empty first id report the count, and a bad mime in the first printer is
  // reported before the missing id of the second. An empty printer_id passes in a job request but
  // not in an announce, and mime types are compared exactly, with case and parameters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"op":"job-chunk","job_id":"j","seq":0,"data_b64":")" + big + "\"}", ""},
      {R"({"op":"job-chunk","job_id":"j","seq":0,"data_b64":")" + big + "A\"}", "printer: chunk too large"},
      {R"({"op":"job-request","job_id":"j","printer_id":"","mime_type":"application/pdf","options":{}})", ""},
      {R"({"op":"job-request","job_id":"j","printer_id":"","mime_type":"APPLICATION/PDF","options":{}})",
       "printer: job requests unsupported mime"},
      {R"({"op":"job-request","job_id":"j","printer_id":"","mime_type":"application/pdf; x","options":{}})",
       "printer: job requests unsupported mime"},
      {announce_json(64), ""},
      {announce_json(65, ""), "printer: too many printers in one announce"},
      {announce_json(0), ""},
      {announce_json(1, id128), ""},
      {announce_json(1, id128 + "i"), "printer: id missing or too long"},
      {announce_json(1, id43x3), "printer: id missing or too long"},
      {announce_json(1, ""), "printer: id missing or too long"},
      {R"({"op":"announce","seq":1,"printers":[)" + printer_json("a", "\"text/plain\"") + "," + printer_json("") + "]}",
       "printer: unsupported mime in announce"},
      {R"({"op":"announce","seq":1,"printers":[)" + printer_json("a", "") + "]}", ""},
  };
  for (const auto& [in, rule] : cases) {
    auto f = parse_printer_frame(in);
    if (rule.empty()) {
      // The streamed error is evaluated only when the expectation fails, so a good frame is never
      // asked for its error. The input is cut because the chunk cases are very long.
      EXPECT_TRUE(f.ok()) << in.substr(0, 200) << ": " << f.error().text();
    } else {
      ASSERT_FALSE(f.ok()) << in.substr(0, 200);
      EXPECT_EQ(f.error(), (PrinterFrameError{PrinterFrameError::Kind::Rejected, rule}));
      EXPECT_EQ(f.error().text(), "printer rejected: " + rule);
    }
  }
}

TEST(PrinterFrame, EncodingRefusesABrokenFrameWhole) {
  PrinterFrame::JobRequest r{"j", "P", "text/plain", std::nullopt, "", {}};
  auto b = encode_printer_frame(r);
  ASSERT_FALSE(b.ok());
  // "printer" appears twice because the error kind adds its own prefix to a rule text that already
  // starts with it.
  EXPECT_EQ(b.error().text(), "printer rejected: printer: job requests unsupported mime");

  PrinterFrame::Announce a{1, {}};
  for (int i = 0; i < 65; ++i) a.printers.push_back({"p" + std::to_string(i), "n", "m", true, true, {"application/pdf"}});
  // One printer too many refuses the whole announce; the list is not cut to fit. With 64 the same
  // frame encodes.
  EXPECT_FALSE(encode_printer_frame(a).ok());
  a.printers.resize(64);
  EXPECT_TRUE(encode_printer_frame(a).ok());
}

TEST(PrinterFrame, DebugRenderingShowsDocumentsByLengthOnly) {
  PrinterFrame chunk = PrinterFrame::JobChunk{"j1", 2, "c2VjcmV0", true};
  // The 8 is the length of the base64 text, not of the bytes it decodes to. The job id and
  // sequence stay readable.
  EXPECT_EQ(debug_string(chunk), R"(JobChunk { job_id: "j1", seq: 2, data_b64: <8 bytes>, last: true })");
  PrinterFrame done = PrinterFrame::JobDone{"j1", std::nullopt, 5};
  EXPECT_EQ(debug_string(done), R"(JobDone { job_id: "j1", pages: None, bytes: Some(5) })");
}

}  // namespace
}  // namespace qm
