#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::relay
