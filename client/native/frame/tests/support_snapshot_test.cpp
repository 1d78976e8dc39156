// The endpoint screen's support snapshot: the relay's status, latest frame and last error
// as the diagnostics window shows them.

#include <gtest/gtest.h>

#include "client/native/frame/client_app.hpp"
#include "client/native/support/endpoint_relay.hpp"

namespace qm::native {
namespace {

TEST(SupportSnapshot, FollowsTheRelayState) {
  QelEndpoint e;
  e.endpoint_id = "ep-1";
  e.session_id = "ses-1";
  e.join_id = "join-1";
  e.relay = make_endpoint_relay_state();

  SupportSnapshot before = support_snapshot(e);
  EXPECT_EQ(before.endpoint_id, "ep-1");
  EXPECT_EQ(before.session_id, "ses-1");
  EXPECT_EQ(before.join_id, "join-1");
  EXPECT_EQ(before.relay_status, "Connecting to endpoint relay");
  EXPECT_FALSE(before.latest_frame);  // "waiting"
  EXPECT_FALSE(before.last_error);

  // The declared size shows in the status; the frame line gives the stored image's.
  record_frame(*e.relay, 1920, 1080, 42, support::DecodedFrame{std::vector<std::uint8_t>(16 * 9 * 4, 7), 16, 9});
  record_frame_failed(*e.relay, "png decode: bad");
  SupportSnapshot after = support_snapshot(e);
  EXPECT_EQ(after.relay_status, "Receiving video: 1920x1080 frame 42");
  EXPECT_EQ(after.latest_frame, std::optional<std::string>("42 (16x9)"));
  EXPECT_EQ(after.last_error, std::optional<std::string>("Frame decode failed: png decode: bad"));
}

}  // namespace
}  // namespace qm::native
