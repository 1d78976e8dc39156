/*
 * These tests check the relay's address handling and its connection state without opening a
 * socket. The URL tests turn a broker address and session answer into a relay URL, and split such
 * URLs into the parts needed to connect. The state tests call the record functions by hand, in the
 * order a connection would produce them, and read status, error, frame and sender after each step.
 * For input, a small channel takes the place of the connection's writer, so the queued bytes can
 * be compared exactly.
 */
#include "client/native/support/endpoint_input.hpp"
#include "client/native/support/endpoint_relay.hpp"

#include <gtest/gtest.h>

#include "client/native/support/relay_task.hpp"

namespace qm::native {
namespace {

// Fills in only the session id and the capability. The capability becomes the token query value of
// the URL.
broker::SessionResponseBody answer(std::string session, std::string token) {
  broker::SessionResponseBody a;
  a.session_id = std::move(session);
  a.capability = std::move(token);
  return a;
}

TEST(RelayUrl, BuildsFromTheBrokersAuthority) {
  struct Case {
    const char* base;
    const char* session;
    const char* token;
    const char* endpoint;
    const char* join;
    const char* url;
  };
  // Only the authority of the base survives: its path is dropped, http gives ws, and https or a
  // bare host gives wss. Path ids and the token are escaped differently. A space becomes %20 in a
  // path segment but + in the query, so a literal + has to become %2B in the token or it would be
  // read back as a space.
  const Case cases[] = {
      {"https://broker.example:8443/api/v1", "s1", "t", "e1", "j1",
       "wss://broker.example:8443/qel/relay/operator-joins/j1/endpoints/e1/sessions/s1?token=t"},
      {"http://127.0.0.1:18080/", "s", "t", "e", "j", "ws://127.0.0.1:18080/qel/relay/operator-joins/j/endpoints/e/sessions/s?token=t"},
      {"broker.example", "s", "t", "e", "j", "wss://broker.example/qel/relay/operator-joins/j/endpoints/e/sessions/s?token=t"},
      {"HTTPS://broker.example/x", "s", "t", "e", "j", "wss://HTTPS:/qel/relay/operator-joins/j/endpoints/e/sessions/s?token=t"},
      {" \t\nhttp://h\n ", "s", "t", "e", "j", "ws://h/qel/relay/operator-joins/j/endpoints/e/sessions/s?token=t"},
      {"http://h", "a b", "x y", "\xC3\xA9", "", "ws://h/qel/relay/operator-joins//endpoints/%C3%A9/sessions/a%20b?token=x+y"},
      {"http://h", "s", "a+b/c=%", "a/b", "a+b", "ws://h/qel/relay/operator-joins/a%2Bb/endpoints/a%2Fb/sessions/s?token=a%2Bb%2Fc%3D%25"},
      {"http://h", "Az09-._~", "t", "e", "j", "ws://h/qel/relay/operator-joins/j/endpoints/e/sessions/Az09-._~?token=t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_url(c.base, answer(c.session, c.token), c.endpoint, c.join), c.url) << c.base;
  }
}

TEST(RelayUrl, SplitsForTheConnection) {
  auto a = split_relay_url("wss://broker.example:8443/qel/relay/x?token=t");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->tls);
  EXPECT_EQ(a->host, "broker.example");
  EXPECT_EQ(a->port, "8443");
  // The host header keeps the port as written, while host and port are also given separately for
  // dialling.
  EXPECT_EQ(a->host_header, "broker.example:8443");
  EXPECT_EQ(a->target, "/qel/relay/x?token=t");
  // The brackets only delimit an IPv6 literal inside a URL, so host comes out as ::1. With no port
  // written, ws gives 80.
  auto b = split_relay_url("ws://[::1]/p");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->tls);
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(b->port, "80");
  EXPECT_EQ(split_relay_url("wss://h")->port, "443");
  EXPECT_EQ(split_relay_url("wss://h")->target, "/");
  // A missing host or a scheme other than ws and wss is an error; neither falls back to a default.
  EXPECT_FALSE(split_relay_url("wss:///p").ok());
  EXPECT_FALSE(split_relay_url("ftp://h/p").ok());
}

// Four bytes per pixel, all with the same value: 2x1 gives the 8 bytes checked below.
support::DecodedFrame pixels(std::uint64_t w, std::uint64_t h) {
  return support::DecodedFrame{std::vector<std::uint8_t>(w * h * 4, 7), w, h, w, h};
}

TEST(EndpointRelayState, UpdatesFollowTheConnection) {
  auto s = make_endpoint_relay_state();
  EXPECT_EQ(s->status, "Connecting to endpoint relay");

  record_connect_failed(*s, 1, "Connection refused");
  EXPECT_EQ(s->status, "Reconnecting to endpoint relay (1)");
  EXPECT_EQ(s->error, "Endpoint relay connection failed: Connection refused");
  record_connect_failed(*s, 2, "Connection refused");
  EXPECT_EQ(s->status, "Reconnecting to endpoint relay (2)");

  // Connecting clears the error of the failed attempts. The sender is recorded by a separate call.
  record_connected(*s);
  EXPECT_EQ(s->status, "Connected to endpoint relay; waiting for video");
  EXPECT_FALSE(s->error);
  auto [tx, rx] = rt::make_channel<std::string>(4);
  record_sender(*s, tx);
  EXPECT_TRUE(s->sender);

  // The status shows the 1920x1080 passed in, while the stored width comes from the decoded
  // pixels, here 2. The serial counts stored frames and is independent of the frame id.
  record_frame(*s, 1920, 1080, 9, pixels(2, 1));
  EXPECT_EQ(s->status, "Receiving video: 1920x1080 frame 9");
  ASSERT_TRUE(s->frame);
  EXPECT_EQ(s->frame->width, 2u);
  EXPECT_EQ(s->frame->rgba.size(), 8u);
  EXPECT_EQ(s->frame_serial, 1u);

  // A failed decode sets only the error; the last good picture and its status stay.
  record_frame_failed(*s, "png decode: bad");
  EXPECT_EQ(s->error, "Frame decode failed: png decode: bad");
  EXPECT_EQ(s->status, "Receiving video: 1920x1080 frame 9");
  EXPECT_EQ(s->frame->frame_id, 9u);

  record_frame(*s, 2, 1, 3, pixels(2, 1));  // a smaller id still replaces the frame and clears the error
  EXPECT_EQ(s->frame->frame_id, 3u);
  EXPECT_FALSE(s->error);
  EXPECT_EQ(s->frame_serial, 2u);

  record_route(*s, RelayRoute{"e", "s", "j", "o"});
  // The sender belongs to the ended connection and is dropped, while frame and route are kept
  // across the reconnect.
  record_connection_ended(*s, "Endpoint relay closed");
  EXPECT_EQ(s->status, "Reconnecting to endpoint relay");
  EXPECT_EQ(s->error, "Endpoint relay closed");
  EXPECT_FALSE(s->sender);
  EXPECT_TRUE(s->frame);
  EXPECT_TRUE(s->route);

  // A decode that ends after the session was left stores nothing; its frame comes back.
  stop_endpoint_relay(*s);
  auto back = record_frame(*s, 4, 4, 11, pixels(4, 4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->frame_id, 11u);
  EXPECT_EQ(s->frame->frame_id, 3u);
  EXPECT_EQ(s->frame_serial, 2u);
}

TEST(EndpointRelayState, PayloadsNeedARouteAndASender) {
  auto s = make_endpoint_relay_state();
  auto [tx, rx] = rt::make_channel<std::string>(2);
  record_sender(*s, tx);
  EXPECT_FALSE(queue_relay_payload(*s, R"({"type":"key"})"));  // no route yet
  // The quote in the endpoint id shows that ids are escaped when the envelope is written, while
  // the message is embedded as JSON and not as a quoted string.
  record_route(*s, RelayRoute{"e\"1", "s1", "j1", "o1"});
  EXPECT_TRUE(queue_relay_payload(*s, R"({"code":"KeyA","pressed":true,"type":"key"})"));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(),
            R"({"endpoint_id":"e\"1","join_id":"j1","message":{"code":"KeyA","pressed":true,"type":"key"},"operator_id":"o1","session_id":"s1"})");
  // A full queue drops and counts.
  EXPECT_TRUE(queue_relay_payload(*s, "{}"));
  // The receive above emptied the channel, so its two slots take these two payloads and the third
  // is refused, which brings the count to 1.
  EXPECT_TRUE(queue_relay_payload(*s, "{}"));
  EXPECT_FALSE(queue_relay_payload(*s, "{}"));
  EXPECT_EQ(s->dropped_outbound, 1u);
  record_connection_ended(*s, "Endpoint relay socket closed");
  EXPECT_FALSE(queue_relay_payload(*s, "{}"));
}

// Pointer payloads go out through the relay message writer, in the bytes the text path
// gives: keys sorted at both depths, and no "button" for a move.
TEST(EndpointRelayState, PointerPayloadsAreWrittenByTheRelayWriter) {
  auto s = make_endpoint_relay_state();
  auto [tx, rx] = rt::make_channel<std::string>(4);
  record_sender(*s, tx);
  // Refused for lack of a route, and not kept for later: the first message received below is the
  // press queued after the route was recorded.
  EXPECT_FALSE(queue_relay_payload(*s, relay::QelRelayWirePayload{relay::payload::Pointer{1, 2, 1, "down", 0}}));
  record_route(*s, RelayRoute{"e\"1", "s1", "j1", "o1"});
  const std::string envelope_start = R"({"endpoint_id":"e\"1","join_id":"j1","message":)";
  const std::string envelope_end = R"(,"operator_id":"o1","session_id":"s1"})";
  const std::string press = R"({"button":0,"buttons":1,"kind":"down","type":"pointer","x":10,"y":20})";
  const std::string move = R"({"buttons":4,"kind":"move","type":"pointer","x":7,"y":8})";
  EXPECT_TRUE(queue_relay_payload(*s, pointer_payload({10, 20}, 1, ButtonChange{true, 0})));
  EXPECT_TRUE(queue_relay_payload(*s, pointer_move_payload({7, 8}, 4)));
  // The same press again, this time as ready JSON text, must give the same bytes as the typed
  // payload queued first.
  EXPECT_TRUE(queue_relay_payload(*s, press));
  const std::string want[] = {envelope_start + press + envelope_end, envelope_start + move + envelope_end,
                              envelope_start + press + envelope_end};
  for (const auto& text : want) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), text);
  }
}

}  // namespace
}  // namespace qm::native
