/*
 * Tests the clipboard message format at three stages: reading JSON into a ClipboardMsg, writing it
 * back as text, and validating a message's content. The cases are tables walked by a loop, with
 * the JSON text or a label naming the one that failed. Reading checks shape and types; blank ids,
 * size caps and rejected paths are covered by the validation cases, which build messages directly
 * and so skip the reader.
 */
#include "client/core/clipboard/clipboard_msg.hpp"

#include <gtest/gtest.h>

namespace qm::clipboard {
namespace {

Result<ClipboardMsg, std::string> read(std::string_view text) { return read_clipboard_msg_text(text); }

// Different spellings of a message must give equal values, so the expected side is a built message
// and not another parsed text.
TEST(ClipboardMsgRead, AcceptedFormsReadAsTheSameMessage) {
  struct Case {
    std::string_view text;
    ClipboardMsg expected;
  };
  // Shared by the object and array forms of an item. The array form stops after three elements, so
  // the hash and the data take their empty defaults.
  const ClipboardItem empty_item{ClipboardFormat::TextPlain, "text/plain", 0, std::nullopt, {}};
  // A kind or format may be a name or its index: 3 is ack, 4 is format-list, and format 6 is
  // custom. A format may also be an object with one key holding null or {}. An absent optional
  // equals null, and trailing optional elements of an array may be left out. Unknown members are
  // skipped even when nested or repeated. The file-contents-request case takes the largest 32-bit
  // stream_id and the largest 64-bit offset, which must survive without loss of precision.
  const std::initializer_list<Case> cases = {
      {R"({"kind":"ack","clipboard_id":"c","accepted":true})", ClipAck{"c", true, std::nullopt}},
      {R"({"kind":"ack","clipboard_id":"c","accepted":true,"reason":null})", ClipAck{"c", true, std::nullopt}},
      {R"(["ack","c",true])", ClipAck{"c", true, std::nullopt}},
      {R"({"accepted":false,"reason":"r","kind":3,"clipboard_id":"c"})", ClipAck{"c", false, "r"}},
      {R"({"kind":"offer","clipboard_id":"c","sequence":2,"items":[]})", ClipOffer{"c", 2, {}, {}}},
      {R"({"kind":4,"clipboard_id":"c","sequence":1,"files":[]})", ClipFormatList{"c", 1, {}}},
      {R"({"kind":"data","clipboard_id":"c","item":{"format":"text-plain","mime":"text/plain","byte_len":0}})",
       ClipData{"c", empty_item}},
      {R"({"kind":"data","clipboard_id":"c","item":["text-plain","text/plain",0]})", ClipData{"c", empty_item}},
      {R"({"kind":"data","clipboard_id":"c","item":{"format":{"image-png":null},"mime":"m","byte_len":3,"data":[0,1,2]}})",
       ClipData{"c", ClipboardItem{ClipboardFormat::ImagePng, "m", 3, std::nullopt, {0, 1, 2}}}},
      {R"({"kind":"data","clipboard_id":"c","item":{"format":{"image-png":{}},"mime":"m","byte_len":0}})",
       ClipData{"c", ClipboardItem{ClipboardFormat::ImagePng, "m", 0, std::nullopt, {}}}},
      {R"({"kind":"data","clipboard_id":"c","item":{"format":6,"mime":"m","byte_len":0,"sha256":"ab"}})",
       ClipData{"c", ClipboardItem{ClipboardFormat::Custom, "m", 0, "ab", {}}}},
      {R"({"kind":"file-contents-request","clipboard_id":"c","stream_id":4294967295,"list_index":0,"flags":1,"offset":18446744073709551615,"requested":0})",
       ClipFileContentsRequest{"c", 4294967295u, 0, 1, 18446744073709551615ULL, 0}},
      {R"(["file-contents-response","c",7,false])", ClipFileContentsResponse{"c", 7, false, {}}},
      {R"({"kind":"format-list-response","x":{"y":[1,{"z":null}]},"clipboard_id":"c","accepted":true,"x":1})",
       ClipFormatListResponse{"c", true}},
      {R"({"kind":"format-list","clipboard_id":"c","sequence":1,"files":[{"q":{"w":[]},"name":"a","relative_path":"a","is_dir":false,"size":5}]})",
       ClipFormatList{"c", 1, {ClipboardFileEntry{"a", "a", false, 5, std::nullopt, std::nullopt}}}},
      {R"(["format-list","c",1,[["a","a",false,5,null,"t1"]]])",
       ClipFormatList{"c", 1, {ClipboardFileEntry{"a", "a", false, 5, std::nullopt, "t1"}}}},
  };
  for (const Case& c : cases) {
    auto m = read(c.text);
    // ASSERT rather than EXPECT, because the next line reads the value, which a failed result
    // doesn't have. It also ends the test, so later cases don't run after a failure.
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error();
    // Comparing inside EXPECT_TRUE asks for no printed form of the message; the JSON text
    // identifies the case.
    EXPECT_TRUE(*m == c.expected) << c.text;
  }
}

// Each text must be refused with an error that begins as given, which pins the kind of fault and,
// for several cases, the member or type involved.
TEST(ClipboardMsgRead, RefusalsNameTheFault) {
  struct Case {
    std::string_view text;
    std::string_view error;  // prefix
  };
  // Indexes end at 7 for kinds and 6 for formats, so 8 and 7 fail. Names get no trimming, case
  // folding or underscore form. An integer field refuses 1.0 and 1e3 although both are whole. A
  // list such as `files` may be missing but not null, unlike an optional `reason`. Reported
  // lengths leave out a message's tag, so ["offer","c",1] has 2; an item has no tag and counts in
  // full. Data must be an array of numbers from 0 to 255, so a Base64 string is a type error.
  const std::initializer_list<Case> cases = {
      {R"({"kind":"format-list","clipboard_id":"c","sequence":1})", "missing field `files`"},
      {R"({"clipboard_id":"c"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"ack"})", "missing field `clipboard_id`"},
      {R"({"kind":8,"clipboard_id":"c"})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {R"({"kind":-1,"clipboard_id":"c"})", "invalid type: integer `-1`"},
      {R"({"kind":"Ack","clipboard_id":"c","accepted":true})", "unknown variant of 3 bytes, expected one of `offer`"},
      {R"({"kind":"ack ","clipboard_id":"c","accepted":true})", "unknown variant of 4 bytes"},
      {R"({"kind":"format_list","clipboard_id":"c","sequence":1,"files":[]})", "unknown variant of 11 bytes"},
      {R"({"kind":true})", "invalid type: boolean `true`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ClipboardMsg"},
      {R"({"kind":"ack","clipboard_id":"c","clipboard_id":"d","accepted":true})", "duplicate field `clipboard_id`"},
      {R"({"kind":"ack","clipboard_id":"c","accepted":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"ack","clipboard_id":"c","accepted":"true"})", "invalid type: string of 4 bytes, expected a boolean"},
      {R"({"kind":"ack","clipboard_id":null,"accepted":true})", "invalid type: null, expected a string"},
      {R"({"kind":"offer","clipboard_id":"c","sequence":1.0,"items":[]})", "invalid type: floating point `1.0`"},
      {R"({"kind":"offer","clipboard_id":"c","sequence":1e3,"items":[]})", "invalid type: floating point"},
      {R"({"kind":"offer","clipboard_id":"c","sequence":1,"items":[],"files":null})", "invalid type: null"},
      {R"(["offer","c",1])", "invalid length 2, expected struct variant ClipboardMsg::Offer with 4 elements"},
      {R"(["ack","c",true,null,1])", "invalid length"},
      {R"({"kind":"data","clipboard_id":"c","item":["text-plain","text/plain"]})",
       "invalid length 2, expected struct ClipboardItem with 5 elements"},
      {R"({"kind":"format-list","clipboard_id":"c","sequence":1,"files":[["a","a",false]]})",
       "invalid length 3, expected struct ClipboardFileEntry with 6 elements"},
      {R"({"kind":"file-contents-request","clipboard_id":"c","stream_id":4294967296,"list_index":0,"flags":1,"offset":0,"requested":0})",
       "invalid value: integer `4294967296`"},
      {R"({"kind":"file-contents-response","clipboard_id":"c","stream_id":1,"success":true,"data":"AAEC"})",
       "invalid type: string of 4 bytes, expected a sequence"},
      {R"({"kind":"file-contents-response","clipboard_id":"c","stream_id":1,"success":true,"data":[256]})",
       "invalid value: integer `256`"},
      {R"({"kind":"file-contents-response","clipboard_id":"c","stream_id":1,"success":true,"data":[-1]})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"data","clipboard_id":"c","item":{"format":{"image-png":1},"mime":"m","byte_len":0}})", "invalid"},
      {R"({"kind":"data","clipboard_id":"c","item":{"format":{"image-png":null,"custom":null},"mime":"m","byte_len":0}})",
       "invalid"},
      {R"({"kind":"data","clipboard_id":"c","item":{"format":7,"mime":"m","byte_len":0}})",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
  };
  for (const Case& c : cases) {
    auto m = read(c.text);
    // A text that is accepted stops the test here, before error() is read from a result that holds
    // a value.
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_TRUE(m.error().starts_with(c.error)) << c.text << " gave " << m.error();
  }
}

// Pins the exact output: fixed member order, no spaces, and optional members left out when unset
// instead of written as null. The first list has a transfer_id and the second doesn't, so both
// forms are seen.
TEST(ClipboardMsgWrite, FormatListHasItsFixedForm) {
  ClipFormatList list{"clipfiles-1", 1, {ClipboardFileEntry{"a.txt", "a.txt", false, 5, std::nullopt, "t1"}}};
  EXPECT_EQ(write_clipboard_msg(list),
            R"({"kind":"format-list","clipboard_id":"clipfiles-1","sequence":1,"files":[{"name":"a.txt","relative_path":"a.txt","is_dir":false,"size":5,"transfer_id":"t1"}]})");
  ClipFormatList esc{"c", 2, {ClipboardFileEntry{"q\"\\\b\t\n\f\r\x01é", "x", false, 0, std::nullopt, std::nullopt}}};
  EXPECT_EQ(write_clipboard_msg(esc),
            R"({"kind":"format-list","clipboard_id":"c","sequence":2,"files":[{"name":"q\"\\\b\t\n\f\r\u0001é","relative_path":"x","is_dir":false,"size":0}]})");
  // Reading the written text must give back the same message, so writer and reader agree on names
  // and on the omitted member.
  auto back = read(write_clipboard_msg(list));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == ClipboardMsg{list});
}

// The real and the declared length are separate parameters so that a case can make them disagree,
// as item(3, 4) does.
ClipboardItem item(std::size_t data_len, std::uint64_t byte_len, std::string mime = "text/plain") {
  return ClipboardItem{ClipboardFormat::TextPlain, std::move(mime), byte_len, std::nullopt,
                       std::vector<std::uint8_t>(data_len, 7)};
}
// Fills in a plain file of size 1 with a transfer id, so that the name and the path are what a
// case varies.
ClipboardFileEntry entry(std::string name, std::string path) {
  return ClipboardFileEntry{std::move(name), std::move(path), false, 1, std::nullopt, "t"};
}
// The copies are identical, so the case of 4096 that passes also shows that repeated names are no
// fault at this stage.
std::vector<ClipboardFileEntry> entries(std::size_t n) { return std::vector<ClipboardFileEntry>(n, entry("a", "a")); }

// Several messages break two rules at once, and the expected text shows which is checked first.
// Changing the order of checks in the validator would fail here even if the same messages were
// still refused.
TEST(ClipboardMsgValidate, FirstBrokenRuleDecides) {
  using namespace texts;
  struct Case {
    const char* what;
    ClipboardMsg msg;
    // A null pointer stands for a valid message, as in the validator's own result.
    const char* expected;
  };
  // Limits are tested at the last accepted value and one above: 4096 entries, 2 MiB of inline
  // data, 4 MiB of file contents. A blank id is refused for format lists and file-contents
  // messages but passes for offers and acks. byte_len may be large when no data is inline, yet
  // must match when there is some. Of the two low flag bits exactly one must be set, so 0 and 3
  // fail; 5 behaves like 1, and 6 like 2, whose range is capped. Blank includes Unicode spaces
  // such as U+00A0 and U+3000.
  const std::vector<Case> cases = {
      {"format list of 4096", ClipFormatList{"c", 1, entries(4096)}, nullptr},
      {"format list of 4097", ClipFormatList{"c", 1, entries(4097)}, kFileListTooLarge},
      {"format list empty", ClipFormatList{"c", 1, {}}, kFormatListNoEntries},
      {"format list blank id", ClipFormatList{" \t", 1, {}}, kFormatListMissingId},
      {"offer no items 5000 files", ClipOffer{"c", 1, {}, entries(5000)}, kOfferNoFormats},
      {"offer blank mime 4097 files", ClipOffer{"c", 1, {item(0, 0, " ")}, entries(4097)}, kFileListTooLarge},
      {"offer blank id passes", ClipOffer{"", 1, {item(0, 0)}, {}}, nullptr},
      {"ack blank id passes", ClipAck{"", false, std::nullopt}, nullptr},
      {"2 MiB inline", ClipData{"c", item(2097152, 2097152)}, nullptr},
      {"2 MiB + 1 inline", ClipData{"c", item(2097153, 1)}, kItemInlineTooLarge},
      {"not inline", ClipData{"c", item(0, 10000000)}, nullptr},
      {"byte_len mismatch", ClipData{"c", item(3, 4)}, kItemByteLenMismatch},
      {"mime tab space", ClipData{"c", item(0, 0, "\t ")}, kItemMissingMime},
      {"mime nbsp", ClipData{"c", item(0, 0, "\u00a0")}, kItemMissingMime},
      {"mime ideographic", ClipData{"c", item(0, 0, "\u3000\u2028")}, kItemMissingMime},
      {"request blank mime", ClipRequestData{"c", "\u205f"}, kRequestMissingMime},
      {"entry dots inside", ClipFormatList{"c", 1, {entry("report..final.txt", "report..final.txt")}}, kEntryPathRejected},
      {"entry parent step", ClipFormatList{"c", 1, {entry("a", "../a")}}, kEntryPathRejected},
      {"entry blank name", ClipOffer{"c", 1, {item(0, 0)}, {entry(" ", "a")}}, kEntryPathRejected},
      {"flr blank id", ClipFormatListResponse{"", true}, kFormatListResponseMissingId},
      {"fcr flags 1 huge", ClipFileContentsRequest{"c", 0, 0, 1, 0, 100000000}, nullptr},
      {"fcr range at cap", ClipFileContentsRequest{"c", 0, 0, 2, 0, 4194304}, nullptr},
      {"fcr range over cap", ClipFileContentsRequest{"c", 0, 0, 2, 0, 4194305}, kContentsRequestRangeTooLarge},
      {"fcr flags 0", ClipFileContentsRequest{"c", 0, 0, 0, 0, 0}, kContentsRequestFlagsInvalid},
      {"fcr flags 3", ClipFileContentsRequest{"c", 0, 0, 3, 0, 0}, kContentsRequestFlagsInvalid},
      {"fcr flags 5", ClipFileContentsRequest{"c", 0, 0, 5, 0, 100000000}, nullptr},
      {"fcr flags 6 over", ClipFileContentsRequest{"c", 0, 0, 6, 0, 4194305}, kContentsRequestRangeTooLarge},
      {"fcr blank id flags 3", ClipFileContentsRequest{"", 0, 0, 3, 0, 0}, kContentsRequestMissingId},
      {"response at cap", ClipFileContentsResponse{"c", 0, true, std::vector<std::uint8_t>(4194304)}, nullptr},
      {"response over cap failed", ClipFileContentsResponse{"c", 0, false, std::vector<std::uint8_t>(4194305)},
       kContentsResponseTooLarge},
      {"response blank id", ClipFileContentsResponse{"", 0, true, {}}, kContentsResponseMissingId},
  };
  for (const Case& c : cases) {
    const char* got = validate_clipboard_msg(c.msg);
    // EXPECT_STREQ compares the characters, not the pointers. Mapping null to "ok" on both sides
    // keeps a failure readable when a valid message is refused or a broken one passes.
    EXPECT_STREQ(got == nullptr ? "ok" : got, c.expected == nullptr ? "ok" : c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qm::clipboard
