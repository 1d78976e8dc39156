// Every payload kind other than the frames: how it is read (defaults, optional members,
// aliases, array form, exact faults) and what the decoder makes of it.
#include <gtest/gtest.h>

#include "relay_test_util.hpp"

namespace qm::relay {
namespace {

using testing::decode_to;
using testing::kBad;
using testing::outcome;
using testing::read_payload;

// One table row: a whole payload as JSON text, and the single string that outcome must give back
// for it. Faults come in two shapes, and a row has to pick the right one: the "must not be empty"
// texts stand bare, while the other faults in these tables start with kBad.
struct Case {
  std::string payload;
  std::string expected;  // "event Kind" or the exact error text
};

// The rows share one EXPECT_EQ, so a failure reports the same source position whichever row broke;
// streaming the payload is what tells them apart. EXPECT rather than ASSERT lets the later rows
// still run after a mismatch.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.payload), c.expected) << c.payload;
}

// Input kinds, with each integer width tried on both sides of its limit: x takes 4294967295 and
// refuses 4294967296, buttons takes 65535 and refuses 65536. A number written with a fraction or
// an exponent is refused even when its value is whole, so 10.0 and 1e3 both fail as floating
// point.
TEST(InputPayloads, ReadAndDecode) {
  // A null for kind or button reads as an absent value, not as a fault. Compare this with members
  // that only have a default, such as audit_required on the clipboard and chat kinds, where null
  // is refused.
  auto p = read_payload<payload::Pointer>(R"({"type":"pointer","x":10,"y":20,"buttons":1,"kind":null,"button":null})");
  EXPECT_EQ(p, (payload::Pointer{10, 20, 1, std::nullopt, std::nullopt}));
  // The extra "key" member is not part of payload::Key and is skipped, so only the code and the
  // pressed state reach the event.
  auto k = decode_to<event::Input>(R"({"type":"key","code":"KeyA","pressed":true,"key":"a"})");
  EXPECT_EQ(std::get<payload::Key>(k.input), (payload::Key{"KeyA", true}));
  // In the array form the tag comes first and is left out of the count: ["key","KeyA"] is reported
  // as length 1 against 2 elements. Too few and too many elements have different texts, as the
  // four values given to frame_rendered_ack show. A special key may be a bare name or a map with
  // exactly one entry whose value is null or an empty map; zero or two entries are refused. The
  // pointer's kind is free text, so "wiggle" passes, while special key names must match exactly,
  // case included.
  run({
      {R"({"type":"pointer","x":4294967295,"y":0,"buttons":65535,"kind":"wiggle","button":3})", "event Input/Pointer"},
      {R"({"type":"pointer","x":-1,"y":0,"buttons":0})", kBad + "invalid value: integer `-1`, expected u32"},
      {R"({"type":"pointer","x":4294967296,"y":0,"buttons":0})", kBad + "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"pointer","x":10.0,"y":0,"buttons":0})", kBad + "invalid type: floating point `10.0`, expected u32"},
      {R"({"type":"pointer","x":1e3,"y":0,"buttons":0})", kBad + "invalid type: floating point `1000.0`, expected u32"},
      {R"({"type":"pointer","x":"10","y":0,"buttons":0})", kBad + "invalid type: string of 2 bytes, expected u32"},
      {R"({"type":"pointer","x":1,"y":0,"buttons":65536})", kBad + "invalid value: integer `65536`, expected u16"},
      {R"(["pointer",5,6,0])", "event Input/Pointer"},
      {R"({"type":"key","code":"KeyA","pressed":1})", kBad + "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"key","code":"KeyA"})", kBad + "missing field `pressed`"},
      {R"(["key","KeyA"])", kBad + "invalid length 1, expected struct variant QelRelayWirePayload::Key with 2 elements"},
      {R"({"type":"key","code":"\t","pressed":true})", "key_code must not be empty"},
      {R"({"type":"monitor_select","monitor_id":"  "})", "monitor_id must not be empty"},
      {R"({"type":"monitor_select","monitor_id":"m2"})", "event Input/MonitorSelect"},
      {R"({"type":"special_key","key":"alt_f4"})", "event Input/SpecialKey"},
      {R"({"type":"special_key","key":{"alt_f4":null}})", "event Input/SpecialKey"},
      {R"({"type":"special_key","key":{"alt_f4":{}}})", "event Input/SpecialKey"},
      {R"({"type":"special_key","key":{"alt_f4":1}})", kBad + "invalid type: integer `1`, expected unit"},
      {R"({"type":"special_key","key":{}})", kBad + "invalid value: map, expected map with a single key"},
      {R"({"type":"special_key","key":{"alt_f4":null,"alt_tab":null}})", kBad + "invalid value: map, expected map with a single key"},
      {R"({"type":"special_key","key":3})", kBad + "invalid type: integer `3`, expected string or map"},
      {R"({"type":"special_key","key":null})", kBad + "invalid type: null, expected string or map"},
      {R"({"type":"special_key","key":"ALT_F4"})", kBad + "unknown variant `ALT_F4`, expected one of `secure_attention`, `ctrl_alt_del`, `alt_tab`, `alt_f4`, `print_screen`"},
      {R"(["frame_rendered_ack",1,2,true,4])", kBad + "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"frame_rendered_ack","frame_id":1,"nonzero_pixels":0,"blank":true})", "event Input/FrameRenderedAck"},
      {R"({"type":"input_dispatch_ack","accepted_commands":3,"dropped_clipboard_commands":0,"dropped_over_batch_limit":0,"clipboard_accepted":true,"audit_required":false})", "event InputDispatchAck"},
  });
  // The table rows only show that some special key came out, since outcome names the kind and not
  // the value. This checks that the map form with an empty map inside still yields the right key.
  auto sk = decode_to<event::Input>(R"({"type":"special_key","key":{"alt_f4":{}}})");
  EXPECT_EQ(std::get<payload::SpecialKey>(sk.input).key, SpecialKeyName::AltF4);
}

// Both monitor kinds carry the same layout and decode to the same event type; the changed flag is
// what separates them.
TEST(MonitorPayloads, ReadAndDecode) {
  // An unfinished object body: each use puts the brace and type in front and the closing brace
  // behind. The first monitor is in object form with optional members left out, the second is
  // positional: index, name, origin x, origin y, width, height. The declared monitor_count of 9
  // against two listed monitors is deliberate input here, as the decoder takes the message without
  // comparing the two.
  const std::string layout = R"("monitors":[{"output_index":0,"name":"A","width":1920,"height":1080},[1,"B",-1920,0,1280,1024]],"selected_output_index":0,"monitor_count":9,"runtime_present":true,"selection_ready":false)";
  auto list = decode_to<event::Monitors>(R"({"type":"monitor_list",)" + layout + "}");
  EXPECT_FALSE(list.changed);
  // ASSERT stops the test here on a wrong size, because the next lines index into the vector.
  ASSERT_EQ(list.layout.monitors.size(), 2u);
  // The object gave only index, name, width and height; the 0, 0, 100 and false are the defaults
  // filled in for the rest.
  EXPECT_EQ(list.layout.monitors[0], (QelMonitor{0, "A", 0, 0, 1920, 1080, 100, false}));
  EXPECT_EQ(list.layout.monitors[1].origin_x, -1920);
  // Index 0 is a real output, so a left-out primary index must stay absent and not turn into 0.
  EXPECT_FALSE(list.layout.primary_output_index);
  auto changed = decode_to<event::Monitors>(R"({"type":"monitor_changed",)" + layout + "}");
  EXPECT_TRUE(changed.changed);
  // Comparing whole layouts proves that the two kinds read the shared body alike, defaults and
  // positional monitor included.
  EXPECT_EQ(changed.layout, list.layout);
  // Having a default does not make a member nullable: scale_percent may be left out, yet an
  // explicit null is refused as not a u16. The primary index is the opposite case, and the
  // positional row passes null for it in third place after the tag. A monitor entry that is
  // neither a map nor an array, here plain text, is refused by type.
  run({
      {R"({"type":"monitor_list","monitors":[],"selected_output_index":0,"monitor_count":3,"runtime_present":true})", kBad + "missing field `selection_ready`"},
      {R"({"type":"monitor_list","monitors":[{"output_index":0,"name":"A","width":1,"height":1,"scale_percent":null}],"selected_output_index":0,"monitor_count":1,"runtime_present":true,"selection_ready":true})", kBad + "invalid type: null, expected u16"},
      {R"({"type":"monitor_list","monitors":["A"],"selected_output_index":0,"monitor_count":1,"runtime_present":true,"selection_ready":true})", kBad + "invalid type: string of 1 bytes, expected struct QelMonitor"},
      {R"(["monitor_changed",[],0,null,0,true,true])", "event Monitors"},
      {R"(["monitor_changed",[],0])", kBad + "invalid length 2, expected struct variant QelRelayWirePayload::MonitorChanged with 6 elements"},
  });
}

// Copy and paste look alike but differ in one rule: audit_required falls back to false on a copy
// and must be present on a paste. The array form follows suit, so two values after the tag are
// enough for a copy and too few for a paste.
TEST(ClipboardPayloads, ReadAndDecode) {
  auto copy = decode_to<event::ClipboardCopy>(R"({"type":"clipboard_copy","text":"abc","text_len":3})");
  EXPECT_EQ(copy, (event::ClipboardCopy{"abc", false}));
  run({
      {R"({"type":"clipboard_paste","text":"abc","text_len":3})", kBad + "missing field `audit_required`"},
      {R"({"type":"clipboard_paste","text":"abc","text_len":3,"audit_required":true})", "event Input/ClipboardPaste"},
      {R"({"type":"clipboard_paste","text":"abc","text_len":4,"audit_required":true})", kBad + "clipboard_paste text_len mismatch: declared 4, actual 3"},
      {R"({"type":"clipboard_copy","text":null,"text_len":0})", kBad + "invalid type: null, expected a string"},
      {R"({"type":"clipboard_copy","text":"","text_len":0})", "event ClipboardCopy"},
      {R"({"type":"clipboard_copy","text":"\u00e9","text_len":1})", kBad + "clipboard_copy text_len mismatch: declared 1, actual 2"},
      {R"({"type":"clipboard_copy","text":"a","text_len":-1})", kBad + "invalid value: integer `-1`, expected u64"},
      {R"({"type":"clipboard_copy","text":"a","text_len":3.0})", kBad + "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"clipboard_request"})", "event Input/ClipboardRequest"},
      {R"({"type":"clipboard_request","audit_required":null})", kBad + "invalid type: null, expected a boolean"},
      {R"({"type":"clipboard_request","audit_required":0})", kBad + "invalid type: integer `0`, expected a boolean"},
      {R"({"type":"clipboard_ack"})", kBad + "missing field `accepted`"},
      {R"({"type":"clipboard_ack","accepted":false})", "event ClipboardAck"},
      {R"(["clipboard_copy","abc",3])", "event ClipboardCopy"},
      {R"(["clipboard_paste","abc",3])", kBad + "invalid length 2, expected struct variant QelRelayWirePayload::ClipboardPaste with 3 elements"},
      {R"({"type":"clipboard_native","byte_len":0})", kBad + "missing field `native`"},
      {R"({"type":"clipboard_native","byte_len":0,"native":null})", kBad + "invalid type: null, expected internally tagged enum ClipboardMsg"},
      {R"({"type":"clipboard_native","byte_len":0,"native":{"kind":"paste","clipboard_id":"c"}})", kBad + "unknown variant `paste`, expected one of `offer`, `request-data`, `data`, `ack`, `format-list`, `format-list-response`, `file-contents-request`, `file-contents-response`"},
      {R"({"type":"clipboard_native","byte_len":0,"native":{"clipboard_id":"c","accepted":true,"kind":"ack"}})", "event ClipboardNative"},
      {R"({"type":"clipboard_native","byte_len":0,"native":{"kind":"request-data","clipboard_id":"c","mime":" "}})", kBad + "clipboard data request missing mime"},
      // The relay takes the kind and the item format by name only: the positions the
      // clipboard channel's own reader also takes are refused here.
      {R"({"type":"clipboard_native","byte_len":0,"native":{"kind":3,"clipboard_id":"c","accepted":true}})", kBad + "invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"clipboard_native","byte_len":0,"native":[3,"c",true]})", kBad + "invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"clipboard_native","byte_len":0,"native":{"kind":"data","clipboard_id":"c","item":{"format":0,"mime":"m","byte_len":0}}})", kBad + "invalid type: integer `0`, expected string or map"},
      {R"({"type":"clipboard_native","byte_len":0,"native":{"kind":"data","clipboard_id":"c","item":["custom","m",0,null]}})", "event ClipboardNative"},
      // Its path rule is by component: two dots inside a name pass, a ".." step does not.
      {R"({"type":"clipboard_native","byte_len":0,"native":{"kind":"format-list","clipboard_id":"c","sequence":1,"files":[["a..b","d/a..b",false,1]]}})", "event ClipboardNative"},
      {R"({"type":"clipboard_native","byte_len":0,"native":{"kind":"format-list","clipboard_id":"c","sequence":1,"files":[["a","d/../a",false,1]]}})", kBad + "clipboard file entry path rejected"},
  });
}

TEST(ChatAndShellPayloads, ReadAndDecode) {
  // Only text and its length are sent, so the other three members of the event show their unset
  // values: absent, false, absent.
  auto chat = decode_to<event::Chat>(R"({"type":"chat_message","text":"hi","text_len":2})");
  EXPECT_EQ(chat, (event::Chat{"hi", std::nullopt, false, std::nullopt}));
  std::string e4000, e4001;
  // Two-byte characters make byte and character counts differ, so the rows below can tell which of
  // the two each rule uses: e4000 is 4000 characters in 8000 bytes, and e4001 is 4001 in 8002.
  for (int i = 0; i < 4000; ++i) e4000 += "\xC3\xA9";
  e4001 = e4000 + "\xC3\xA9";
  // The text is pasted between the quotes without escaping, so callers must pass nothing that JSON
  // would need escaped, such as a quote or a backslash. The length is a separate argument so that
  // a row can declare a wrong one.
  auto chat_of = [](const std::string& text, std::size_t len) {
    return R"({"type":"chat_message","text":")" + text + R"(","text_len":)" + std::to_string(len) + "}";
  };
  // Two units are at work: text_len is checked in bytes, the 4000 limit in characters. So e4000
  // passes with 8000 declared and fails with 4000, while e4001 declares its 8002 bytes correctly
  // and fails only for being one character too long. The bytes E3 80 80 are the ideographic space
  // U+3000, which counts as blank just like ASCII spaces; its row declares the correct 3 bytes so
  // that blankness is the only fault. A null channel is accepted, a null audit_required is not.
  run({
      {chat_of("hi", 99), kBad + "chat_message text_len mismatch: declared 99, actual 2"},
      {chat_of("\xC3\xA9", 2), "event Chat"},
      {R"({"type":"chat_message","text":"hi","text_len":2,"audit_required":null})", kBad + "invalid type: null, expected a boolean"},
      {R"({"type":"chat_message","text":"hi","text_len":2,"channel":null})", "event Chat"},
      {R"({"type":"chat_message","text":"hi"})", kBad + "missing field `text_len`"},
      {R"(["chat_message","hi",2])", "event Chat"},
      {chat_of("   ", 3), "chat_text must not be empty"},
      {chat_of("\xE3\x80\x80", 3), "chat_text must not be empty"},
      {chat_of(e4000, 8000), "event Chat"},
      {chat_of(e4001, 8002), kBad + "chat_message text too long: 4001 > 4000"},
      {chat_of(e4000, 4000), kBad + "chat_message text_len mismatch: declared 4000, actual 8000"},
      {R"({"type":"shell","msg":{"op":"stop","shell_id":"s1"}})", "event Shell"},
      {R"({"type":"shell"})", kBad + "missing field `msg`"},
      {R"({"type":"shell","msg":{"shell_id":"s1"}})", kBad + "missing field `op`"},
      {R"({"type":"shell","msg":{"op":"stop","shell_id":"s1"},"msg":{"op":"stop","shell_id":"s1"}})", kBad + "duplicate field `msg`"},
      {R"(["shell"])", kBad + "invalid length 0, expected struct variant QelRelayWirePayload::Shell with 1 element"},
      {R"({"type":"shell_event","event":{"ev":"exited","shell_id":"s1","exit_code":0},"seq":7})", "event ShellEvent"},
  });
  // The outcome text stops at the event name, so the inner message is checked here: the stop
  // variant was chosen, and its second member, not sent, stays absent.
  auto shell = decode_to<event::Shell>(R"({"type":"shell","msg":{"op":"stop","shell_id":"s1"}})");
  EXPECT_EQ(std::get<shell_msg::Stop>(shell.msg), (shell_msg::Stop{"s1", std::nullopt}));
}

TEST(FilePayloads, ReadAndDecode) {
  // A chunk may leave payload out, which reads as empty bytes and agrees with a payload_len of 0.
  // The seq is the largest u32, and the table below shows the next value being refused.
  auto chunk = read_payload<payload::FileChunk>(R"({"type":"file_chunk","transfer_id":"t","seq":4294967295,"payload_len":0})");
  EXPECT_TRUE(chunk.payload.empty());
  EXPECT_EQ(chunk.seq, 4294967295u);
  // Builds two byte arrays on either side of the chunk limit, 65536 and 65537 elements, as JSON
  // text.
  std::string full = "[";
  for (int i = 0; i < 65536; ++i) full += "7,";
  // This copy must be taken while full still ends in a comma, so that one more 7 and the bracket
  // make a valid list of 65537. Only afterwards is the trailing comma of full replaced by its
  // closing bracket, leaving 65536.
  std::string over = full + "7]";
  full.back() = ']';
  // The size limit is inclusive: 65536 bytes pass and 65537 fail, each with a matching payload_len
  // so that the mismatch rule stays out of the way. The row with a blank transfer_id also declares
  // 3 bytes for 1, and the id fault is the one reported, which fixes the order of those checks.
  // Unknown members are skipped whatever they hold, so a misspelt "filename" shows up as a missing
  // file_name. A known member given twice is refused even when both values agree.
  run({
      {R"({"type":"file_chunk","transfer_id":"t","seq":0,"payload_len":0})", "event FileTransfer"},
      {R"({"type":"file_chunk","transfer_id":"t","seq":0,"payload_len":0,"payload":null})", kBad + "invalid type: null, expected a sequence"},
      {R"({"type":"file_chunk","transfer_id":"t","seq":0,"payload_len":2,"payload":[0,255]})", "event FileTransfer"},
      {R"({"type":"file_chunk","transfer_id":"t","seq":0,"payload_len":1,"payload":[-1]})", kBad + "invalid value: integer `-1`, expected u8"},
      {R"({"type":"file_chunk","transfer_id":"t","seq":0,"payload_len":1,"payload":[1.5]})", kBad + "invalid type: floating point `1.5`, expected u8"},
      {R"({"type":"file_chunk","transfer_id":"t","seq":4294967296,"payload_len":0})", kBad + "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"file_chunk","transfer_id":"t","seq":0,"payload_len":3,"payload":[1]})", kBad + "file_chunk payload_len mismatch: declared 3, actual 1"},
      {R"({"type":"file_chunk","transfer_id":" ","seq":0,"payload_len":3,"payload":[1]})", "transfer_id must not be empty"},
      {R"({"type":"file_chunk","transfer_id":"t","seq":0,"payload_len":65536,"payload":)" + full + "}", "event FileTransfer"},
      {R"({"type":"file_chunk","transfer_id":"t","seq":0,"payload_len":65537,"payload":)" + over + "}", kBad + "file_chunk payload too large: 65537 > 65536"},
      {R"({"type":"file_offer","transfer_id":"t","filename":"a","size":18446744073709551615,"sha256":"x"})", kBad + "missing field `file_name`"},
      {R"({"type":"file_offer","transfer_id":"t","file_name":"a","size":18446744073709551615,"sha256":"x","x":{"y":[1]}})", "event FileTransfer"},
      {R"({"type":"file_offer","transfer_id":"t","transfer_id":"t","file_name":"a","size":1,"sha256":"x"})", kBad + "duplicate field `transfer_id`"},
      {R"({"type":"file_offer","transfer_id":"t","file_name":"","size":1,"sha256":"x"})", "file_name must not be empty"},
      {R"({"type":"file_offer","transfer_id":"t","file_name":"a","size":1,"sha256":""})", "sha256 must not be empty"},
      {R"(["file_offer","t"])", kBad + "invalid length 1, expected struct variant QelRelayWirePayload::FileOffer with 4 elements"},
      {R"({"type":"file_complete","transfer_id":"t","success":"true"})", kBad + "invalid type: string of 4 bytes, expected a boolean"},
      {R"({"type":"file_complete","transfer_id":"t","success":true,"reason":null})", "event FileTransfer"},
      {R"({"type":"file_save_result","transfer_id":"t","saved":1})", kBad + "invalid type: integer `1`, expected a boolean"},
      {R"(["file_save_result","t",true])", "event FileTransfer"},
      {R"({"type":"file_ack","transfer_id":"","seq":1})", "transfer_id must not be empty"},
      {R"({"type":"file_request","transfer_id":"t","path":" "})", "path must not be empty"},
  });
  // A known name maps to its index; the value one past the last index, 3 here, means the name is
  // not a member. Matching is by exact case, so "Reason" lands there.
  EXPECT_EQ(identify_file_msg_field("transfer_id"), 0u);
  EXPECT_EQ(identify_file_msg_field("reason"), 2u);
  EXPECT_EQ(identify_file_msg_field("Reason"), 3u);
}

TEST(PrintPayloads, ReadAndDecode) {
  // Both arguments go into the JSON unescaped, which is enough for the plain ids and mime names
  // used below.
  auto printer = [](std::string_view id, std::string_view mime) {
    return R"({"id":")" + std::string(id) + R"(","display_name":"P","make_model":"M","color":true,"duplex":false,"mime_supported":[")" + std::string(mime) + R"("]})";
  };
  // The n printers are identical, id included, so the rows with many printers test the count
  // alone; that 64 of them pass also shows that repeated ids are accepted. With n of 0 the list is
  // an empty array.
  auto announce = [&](int n, std::string_view id = "p", std::string_view mime = "application/pdf") {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + printer(id, mime);
    return R"({"type":"print_announce","seq":1,"printers":[)" + list + "]}";
  };
  // The smallest request that reads: title falls back to empty text, total_bytes to absent, and an
  // empty options object equals a default PrintOptions. The options member itself has no default
  // and must be sent.
  auto req = read_payload<payload::PrintJobRequest>(R"({"type":"print_job_request","job_id":"j","printer_id":"p","mime_type":"image/png","options":{}})");
  EXPECT_EQ(req.title, "");
  EXPECT_FALSE(req.total_bytes);
  EXPECT_EQ(req.options, PrintOptions{});
  // Limits are tried at the edge: 64 printers pass and 65 fail, a 128-byte id passes and 129
  // fails. A blank id shares the text of an overlong one. Mime names are compared exactly, so
  // upper case is refused. Rows with two faults pin the order: a blank job or printer id is
  // reported ahead of the unsupported text/plain. Options may be an empty array, which stands for
  // the defaults, but not one longer than its 4 members. The data_b64 member is unknown and
  // skipped, so that chunk counts as empty.
  run({
      {announce(0), "event Print"},
      {announce(64), "event Print"},
      {announce(65), kBad + "print announce: too many printers"},
      {announce(1, std::string(128, 'x')), "event Print"},
      {announce(1, std::string(129, 'x')), kBad + "print announce: printer id missing or too long"},
      {announce(1, " "), kBad + "print announce: printer id missing or too long"},
      {announce(1, "p", "APPLICATION/PDF"), kBad + "print announce: unsupported mime APPLICATION/PDF"},
      {R"({"type":"print_announce","seq":1,"printers":[{"id":"p","display_name":"P","color":true,"duplex":false,"mime_supported":[]}]})", kBad + "missing field `make_model`"},
      {R"({"type":"print_announce","seq":1,"printers":[["p","P","M",true,false,[]]]})", "event Print"},
      {R"({"type":"print_job_request","job_id":"j","printer_id":"p","mime_type":"image/png","title":null,"options":{}})", kBad + "invalid type: null, expected a string"},
      {R"({"type":"print_job_request","job_id":"j","printer_id":"p","mime_type":"image/png","total_bytes":null,"options":[]})", "event Print"},
      {R"({"type":"print_job_request","job_id":"j","printer_id":"p","mime_type":"image/png"})", kBad + "missing field `options`"},
      {R"({"type":"print_job_request","job_id":"j","printer_id":"p","mime_type":"image/png","options":{"copies":-1}})", kBad + "invalid value: integer `-1`, expected u32"},
      {R"({"type":"print_job_request","job_id":"j","printer_id":"p","mime_type":"image/png","options":[true,true,2,"A4",5]})", kBad + "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"print_job_request","job_id":"j","printer_id":"p","mime_type":"text/plain","options":{}})", kBad + "print job_request: unsupported mime text/plain"},
      {R"({"type":"print_job_request","job_id":" ","printer_id":"p","mime_type":"text/plain","options":{}})", "print job_id must not be empty"},
      {R"({"type":"print_job_request","job_id":"j","printer_id":"","mime_type":"text/plain","options":{}})", "print printer_id must not be empty"},
      {R"(["print_job_request","j","p","image/png",null,""])", kBad + "invalid length 5, expected struct variant QelRelayWirePayload::PrintJobRequest with 6 elements"},
      {R"({"type":"print_job_chunk","job_id":"j","seq":0,"payload_len":0,"data_b64":"AAAA"})", "event Print"},
      {R"({"type":"print_job_chunk","job_id":"j","seq":0,"payload_len":1,"payload":[]})", kBad + "print job_chunk payload_len mismatch: declared 1, actual 0"},
      {R"({"type":"print_job_done","job_id":"j","pages":null,"bytes":null})", "event Print"},
      {R"({"type":"print_job_done","job_id":"j","pages":4294967296})", kBad + "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"print_job_error","job_id":"j"})", kBad + "missing field `message`"},
      {R"({"type":"print_job_accepted","job_id":""})", "print job_id must not be empty"},
  });
  // The indices follow the positional order of the array form, job_id at 0 up to options at 5, and
  // 6 stands for a name that is not a member.
  EXPECT_EQ(identify_print_job_request_field("options"), 5u);
  EXPECT_EQ(identify_print_job_request_field("Options"), 6u);
  // Spelt as single bytes because a string literal would add a terminating zero as a sixth byte,
  // and the name would then no longer be "title".
  const std::uint8_t key[] = {'t', 'i', 't', 'l', 'e'};
  EXPECT_EQ(identify_print_job_request_field_bytes(key), 4u);
}

// Several kinds here can be read but not decoded. read_payload stops after reading and succeeds on
// perf_prefs, while the same text taken through the decoder is refused, because such kinds are
// only meant to be passed along unopened.
TEST(OpaqueAndSignallingPayloads, ReadAndDecode) {
  auto prefs = read_payload<payload::PerfPrefs>(R"({"type":"perf_prefs"})");
  EXPECT_EQ(prefs, payload::PerfPrefs{});
  // The index member answers to three spellings across these checks: sdp_mline_index,
  // sdpMLineIndex and sdp_m_line_index. The mid has two, sdp_mid and sdpMid.
  auto ice = read_payload<payload::WebRtcIceCandidate>(R"({"type":"webrtc_ice_candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":1})");
  EXPECT_EQ(ice, (payload::WebRtcIceCandidate{"c", "0", 1}));
  EXPECT_EQ(read_payload<payload::WebRtcIceCandidate>(R"({"type":"webrtc_ice_candidate","candidate":"c","sdp_m_line_index":1})").sdp_mline_index, 1);
  // Reading comes before the opaque refusal, so a malformed member wins: fps_cap 256 is reported
  // as out of range for u8, and only a well-formed perf_prefs gets the opaque text. The
  // feature_frame that declares 10 bytes and holds 3 is likewise refused as opaque, not for its
  // length. An alias counts as the same member as the main name, so sending both is a duplicate in
  // either order, reported under the main name. "SDP" is no alias, hence the missing sdp.
  run({
      {R"({"type":"perf_prefs"})", kBad + "perf_prefs must be forwarded opaquely, not decoded"},
      {R"({"type":"perf_prefs","fps_cap":256})", kBad + "invalid value: integer `256`, expected u8"},
      {R"({"type":"perf_prefs","suppress_wallpaper":null})", kBad + "invalid type: null, expected a boolean"},
      {R"({"type":"privacy","blank_screen":"yes"})", kBad + "invalid type: string of 3 bytes, expected a boolean"},
      {R"({"type":"privacy"})", kBad + "privacy must be forwarded opaquely, not decoded"},
      {R"({"type":"media_key_handshake","operator_media_pk_b64":null})", kBad + "media_key_handshake must be forwarded opaquely, not decoded"},
      {R"({"type":"set_codec"})", kBad + "missing field `codec`"},
      {R"({"type":"set_codec","codec":"h264"})", kBad + "set_codec must be forwarded opaquely, not decoded"},
      {R"({"type":"feature_frame","channel":"c","message_id":"m"})", kBad + "missing field `payload_len`"},
      {R"({"type":"feature_frame","channel":"c","message_id":"m","payload_len":10,"payload":[1,2,3]})", kBad + "feature_frame must be forwarded opaquely, not decoded"},
      {R"({"type":"feature_frame","channel":"c","message_id":"m","payload_len":1,"payload":[300]})", kBad + "invalid value: integer `300`, expected u8"},
      {R"({"type":"webrtc_ice_candidate","candidate":"c","sdpMid":"0","sdp_mid":"0"})", kBad + "duplicate field `sdp_mid`"},
      {R"({"type":"webrtc_ice_candidate","candidate":"c","sdp_mid":"0","sdpMid":"0"})", kBad + "duplicate field `sdp_mid`"},
      {R"({"type":"webrtc_ice_candidate","candidate":"c","sdp_mline_index":65536})", kBad + "invalid value: integer `65536`, expected u16"},
      {R"({"type":"webrtc_ice_candidate","candidate":"c","sdp_mline_index":0.5})", kBad + "invalid type: floating point `0.5`, expected u16"},
      {R"({"type":"webrtc_ice_candidate","sdp_mid":"0"})", kBad + "missing field `candidate`"},
      {R"({"type":"webrtc_ice_candidate","candidate":" "})", "webrtc_ice_candidate must not be empty"},
      {R"({"type":"webrtc_offer","sdp":""})", "webrtc_offer_sdp must not be empty"},
      {R"({"type":"webrtc_offer","sdp":null})", kBad + "invalid type: null, expected a string"},
      {R"({"type":"webrtc_answer","SDP":"v=0"})", kBad + "missing field `sdp`"},
      {R"({"type":"webrtc_answer","sdp":"v=0"})", "event WebRtcSignal"},
      {R"({"type":"webrtc_ice_complete","a":[{"b":null}]})", "event WebRtcSignal"},
  });
}

TEST(ControlDiagnosticsClosePayloads, ReadAndDecode) {
  // Reading alone takes a participant_count of 3 beside an empty list, and an empty reason, as
  // long as both members are present.
  auto state = read_payload<payload::ControlState>(R"({"type":"control_state","controller_join_id":"j","controller_operator_id":"o","participants":[],"participant_count":3,"reason":""})");
  EXPECT_EQ(state.participant_count, 3u);
  // The array form may stop early when what is left out is optional: target_join_id is not sent
  // and comes back absent.
  auto req = decode_to<event::Control>(R"(["control_request","grant"])");
  EXPECT_EQ(std::get<event::ControlRequest>(req.control), (event::ControlRequest{ControlAction::Grant, std::nullopt}));
  // Control actions are matched untrimmed and by case. The refused text is echoed as sent, which
  // is why the " grant" row expects two spaces after the colon. Diagnostics faults have separate
  // wordings: a missing body is an ordinary missing field, a body that cannot be read says "decode
  // failed", and one that reads but breaks a rule, such as a blank request_id, says "message
  // invalid". A close reason made of spaces counts as empty.
  run({
      {R"({"type":"control_state","controller_join_id":"j","controller_operator_id":"o","participants":["a"],"participant_count":1})", kBad + "missing field `reason`"},
      {R"({"type":"control_state","controller_join_id":"j","controller_operator_id":"o","participant_count":1})", kBad + "missing field `participants`"},
      {R"({"type":"control_state","controller_join_id":"j","controller_operator_id":"o","participants":[null],"participant_count":1,"reason":""})", kBad + "invalid type: null, expected a string"},
      {R"({"type":"control_state","controller_join_id":"j","controller_operator_id":"o","participants":[],"participant_count":-1,"reason":""})", kBad + "invalid value: integer `-1`, expected u64"},
      {R"({"type":"control_state","controller_join_id":"j","controller_operator_id":"o","participants":[],"participant_count":2.5,"reason":""})", kBad + "invalid type: floating point `2.5`, expected u64"},
      {R"({"type":"control_request","action":"release","target_join_id":null})", "event Control"},
      {R"({"type":"control_request","action":"Grant"})", kBad + "unknown collab control action: Grant"},
      {R"({"type":"control_request","action":" grant"})", kBad + "unknown collab control action:  grant"},
      {R"({"type":"diagnostics","body":null})", kBad + "diagnostics decode failed: invalid type: null, expected internally tagged enum QelDiagMessage"},
      {R"({"type":"diagnostics"})", kBad + "missing field `body`"},
      {R"({"type":"diagnostics","body":{"op":"query","request_id":"r1","query":{"query":"metrics"}}})", "event Diagnostics"},
      {R"({"type":"diagnostics","body":{"op":"query","request_id":"  ","query":{"query":"metrics"}}})", kBad + "diagnostics message invalid: diagnostics message request_id is empty"},
      {R"({"type":"close","reason":"   "})", "close_reason must not be empty"},
      {R"({"type":"close","Reason":"x"})", kBad + "missing field `reason`"},
      {R"({"type":"close","reason":"a","reason":"b"})", kBad + "duplicate field `reason`"},
      {R"({"type":"close","reason":"done"})", "event Close"},
  });
}

}  // namespace
}  // namespace qm::relay
