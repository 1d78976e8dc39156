#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "relay_wire/payload.hpp"

namespace qm::relay {
namespace {

// What the client sends carries its keys in ascending byte order at every depth, and
// reads back as the same message.
TEST(RelayOutbound, KeysInAscendingByteOrderAtEveryDepth) {
  QelRelayWireMessage msg{"e1", "s1", "j1", "o1", payload::Pointer{812, 440, 1, "down", 0}};
  const std::string text = write_outbound_relay_message(msg);
  EXPECT_EQ(text,
            R"({"endpoint_id":"e1","join_id":"j1","message":{"button":0,"buttons":1,"kind":"down","type":"pointer",)"
            R"("x":812,"y":440},"operator_id":"o1","session_id":"s1"})");
  auto back = parse_relay_wire_message(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, msg);
}

// Written back, the shapes the relay shares with the clipboard and printer channels keep
// every member: an absent optional value is a null, an empty text is written, where the
// channels' own writers leave both out.
TEST(RelayOutbound, SharedShapesAreWrittenWithEveryMember) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"clipboard_native","byte_len":0,"native":{"kind":"ack","clipboard_id":"c","accepted":true}})",
       R"({"type":"clipboard_native","byte_len":0,"audit_required":false,"native":{"kind":"ack","clipboard_id":"c","accepted":true,"reason":null}})"},
      {R"({"type":"clipboard_native","byte_len":2,"native":{"kind":"offer","clipboard_id":"c","sequence":1,"items":[["text-plain","t",2,null,[104,105]]],"files":[["a","a",false,1]]}})",
       R"({"type":"clipboard_native","byte_len":2,"audit_required":false,"native":{"kind":"offer","clipboard_id":"c","sequence":1,)"
       R"("items":[{"format":"text-plain","mime":"t","byte_len":2,"sha256":null,"data":[104,105]}],)"
       R"("files":[{"name":"a","relative_path":"a","is_dir":false,"size":1,"sha256":null,"transfer_id":null}]}})"},
      {R"({"type":"print_job_request","job_id":"j","printer_id":"p","mime_type":"image/png","options":{}})",
       R"({"type":"print_job_request","job_id":"j","printer_id":"p","mime_type":"image/png","total_bytes":null,"title":"",)"
       R"("options":{"duplex":false,"color":false,"copies":0,"media_size":""}})"},
      {R"({"type":"print_announce","seq":1,"printers":[["p","P","M",true,false,[]]]})",
       R"({"type":"print_announce","seq":1,"printers":[{"id":"p","display_name":"P","make_model":"M","color":true,"duplex":false,"mime_supported":[]}]})"},
  };
  const std::string head = R"({"endpoint_id":"e1","session_id":"s1","join_id":"j1","operator_id":"o1","message":)";
  for (const auto& [payload, written] : cases) {
    auto msg = parse_relay_wire_message(head + payload + "}");
    ASSERT_TRUE(msg) << msg.error().text();
    EXPECT_EQ(encode_relay_wire_message(*msg), head + written + "}");
  }
}

}  // namespace
}  // namespace qm::relay
