/*
 * Checks the way of a relay message from text to event: parse_relay_wire_message tests the size,
 * parses the JSON and reads envelope and payload, then decode_relay_payload turns the payload into
 * an event. Most cases compare one string, either "event " with the event's kind or the exact
 * fault text, so a change of wording fails here as surely as a change of rule. The helpers wrap
 * and outcome take a bare payload and supply the envelope, while the shape tests write the whole
 * message themselves. The last test needs no parsing and fixes the text of the route errors.
 */
#include <gtest/gtest.h>

#include "relay_test_util.hpp"

namespace qm::relay {
namespace {

using testing::kBad;
using testing::outcome;
using testing::wrap;

// Only the payload: wrap puts it into an envelope whose identifiers are e1, s1, j1 and o1, the
// values expected below.
constexpr std::string_view kPointer = R"({"type":"pointer","x":1,"y":2,"buttons":0})";

TEST(RelayEnvelope, ReadsRouteAndPayload) {
  auto msg = parse_relay_wire_message(wrap(kPointer));
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->endpoint_id, "e1");
  EXPECT_EQ(msg->session_id, "s1");
  EXPECT_EQ(msg->join_id, "j1");
  EXPECT_EQ(msg->operator_id, "o1");
  // The payload is still in its wire form here, before decode_relay_payload, and payload_tag gives
  // the tag of the alternative it holds.
  EXPECT_EQ(payload_tag(msg->message), "pointer");
}

TEST(RelayEnvelope, ShapeRules) {
  // Columns count from 1: the envelope ends at column 109, a blank follows, and the stray x is at
  // 111. An input that ends too soon is reported at its last character, column 18 for the cut
  // object and 0 for the empty text. Too few and too many array elements are worded differently: 4
  // elements name the struct, 6 only the count.
  const std::pair<std::string, std::string> cases[] = {
      // Extra members are skipped, empty identifiers accepted, trailing white space too.
      {R"({"ts":5,"endpoint_id":"e","session_id":"s","join_id":"j","operator_id":"o","message":{"type":"webrtc_ice_complete"}})", "event WebRtcSignal"},
      {R"({"endpoint_id":"","session_id":"","join_id":"","operator_id":"","message":{"type":"webrtc_ice_complete"}} )" "\r\n\t", "event WebRtcSignal"},
      {R"(["e","s","j","o",{"type":"webrtc_ice_complete"}])", "event WebRtcSignal"},
      {R"({"endpoint_id":"e","session_id":"s","join_id":"j","message":{"type":"webrtc_ice_complete"}})", kBad + "missing field `operator_id`"},
      {R"({"endpoint_id":"e","session_id":"s","join_id":"j","join_id":"j","operator_id":"o","message":{"type":"webrtc_ice_complete"}})", kBad + "duplicate field `join_id`"},
      {R"({"endpoint_id":null,"session_id":"s","join_id":"j","operator_id":"o","message":{"type":"webrtc_ice_complete"}})", kBad + "invalid type: null, expected a string"},
      {R"(["e","s","j","o"])", kBad + "invalid length 4, expected struct QelRelayWireMessage with 5 elements"},
      {R"(["e","s","j","o",["close","x"],6])", kBad + "invalid length 6, expected 5 elements in sequence"},
      {R"({"endpoint_id":"e","session_id":"s","join_id":"j","operator_id":"o","message":{"type":"webrtc_ice_complete"}} x)", kBad + "trailing characters at line 1 column 111"},
      {R"("envelope")", kBad + "invalid type: string of 8 bytes, expected struct QelRelayWireMessage"},
      {"", kBad + "EOF while parsing a value at line 1 column 0"},
      {R"({"endpoint_id":"e")", kBad + "EOF while parsing an object at line 1 column 18"},
  };
  for (const auto& [text, expected] : cases) {
    auto msg = parse_relay_wire_message(text);
    // A parsed envelope goes on to the decoder, whose result is taken with value(). A case that
    // gets this far must therefore hold a payload that decodes; a refused one could not be
    // compared as text. The message is moved out, so msg is not used after this.
    std::string got = msg ? "event " + event_kind(decode_relay_payload(std::move(msg->message)).value()) : msg.error().text();
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(RelayEnvelope, PayloadTagRules) {
  // The tag may stand anywhere in an object but must come first in an array, and its case matters.
  // An empty array is treated as having no tag, while null is the wrong type altogether. A payload
  // without members accepts extra ones in an object but no elements after its tag in an array. The
  // "Pointer" case spells out the known tags in their declared order, so adding, renaming or
  // moving a payload changes this text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"x":1,"y":2,"buttons":0,"type":"pointer"})", "event Input/Pointer"},  // tag last
      {R"({"type":"webrtc_ice_complete","extra":1})", "event WebRtcSignal"},
      {R"(["pointer",5,6,0])", "event Input/Pointer"},
      {R"({"type":"Pointer","x":1,"y":2,"buttons":0})", kBad + "unknown variant `Pointer`, expected one of `capture_frame`, `media_key_handshake`, `audio_frame`, `webcam_frame`, `pointer`, `key`, `monitor_select`, `monitor_list`, `monitor_changed`, `special_key`, `set_codec`, `perf_prefs`, `privacy`, `clipboard_paste`, `clipboard_ack`, `clipboard_request`, `clipboard_copy`, `clipboard_native`, `chat_message`, `shell`, `shell_event`, `input_dispatch_ack`, `frame_rendered_ack`, `file_offer`, `file_chunk`, `file_complete`, `file_ack`, `file_save_result`, `file_request`, `feature_frame`, `webrtc_offer`, `webrtc_answer`, `webrtc_ice_candidate`, `webrtc_ice_complete`, `print_announce`, `print_job_request`, `print_job_chunk`, `print_job_accepted`, `print_job_done`, `print_job_error`, `diagnostics`, `control_state`, `control_request`, `close`"},
      {"null", kBad + "invalid type: null, expected internally tagged enum QelRelayWirePayload"},
      {R"({"x":1})", kBad + "missing field `type`"},
      {"[]", kBad + "missing field `type`"},
      {R"({"type":"close","reason":"r","type":"close"})", kBad + "duplicate field `type`"},
      {R"({"type":7})", kBad + "invalid type: integer `7`, expected variant identifier"},
      {R"(["webrtc_ice_complete",1])", kBad + "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(outcome(payload), expected) << payload;
}

TEST(RelayEnvelope, FaultTextsNameNoStringValue) {
  // Clipboard text, chat text and shell input must not leak into logs through a fault.
  std::string text = outcome(R"({"type":"chat_message","text":"hi","text_len":"my secret"})");
  // The fault gives the length of the string, 9 for "my secret", in place of its content.
  EXPECT_EQ(text, kBad + "invalid type: string of 9 bytes, expected u64");
  text = outcome(R"({"type":"shell","msg":{"op":"input","shell_id":"s","seq":"rm -rf","data":"x"}})");
  EXPECT_EQ(text.find("rm -rf"), std::string::npos) << text;
}

TEST(RelayEnvelope, NestingIsBounded) {
  // Builds brackets that open depth times and close as often: nested(3) is [[[]]].
  auto nested = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The envelope and the payload are two levels; skipped members may nest further.
  EXPECT_EQ(outcome(R"({"type":"webrtc_ice_complete","x":)" + nested(120) + "}"), "event WebRtcSignal");
  // With 100000 levels the parser has to return a fault; plain recursion to such a depth could
  // exhaust the stack.
  std::string deep = outcome(R"({"type":"webrtc_ice_complete","x":)" + nested(100000) + "}");
  // rfind with position 0 can match only at the start, which makes this a prefix test, so whatever
  // follows the prefix is left open.
  EXPECT_EQ(deep.rfind(kBad + "recursion limit exceeded", 0), 0u) << deep;
}

TEST(RelayEnvelope, SizeLimitIsCheckedBeforeParsing) {
  // Exactly at the limit the message is parsed; one byte more is refused unparsed.
  std::string text = wrap(R"({"type":"close","reason":"bye","pad":")");
  // The payload handed to wrap breaks off inside the "pad" string, so whatever wrap adds after it
  // becomes part of that string. The tail then closes the string, the payload and the envelope.
  // Being an unknown member, pad is skipped in reading.
  std::string tail = "\"}}";
  // The filler is the limit less what is already there and less the three characters of the tail,
  // so the total comes to exactly 268435456 bytes.
  text.append(kMaxWireMessageBytes - text.size() - tail.size(), 'a');
  text += tail;
  // Guards the arithmetic above: with any other size the next steps would not test the boundary.
  ASSERT_EQ(text.size(), kMaxWireMessageBytes);
  auto msg = parse_relay_wire_message(text);
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(std::get<payload::Close>(msg->message).reason, "bye");

  text.push_back(' ');  // still valid JSON: only the size can refuse it
  auto big = parse_relay_wire_message(text);
  ASSERT_FALSE(big);
  // Compares the kind of error and its values, the actual size first and the limit second; the
  // text is checked apart from it.
  EXPECT_EQ(big.error(), RelayRouteError(route::WireMessageTooLarge{268435457, 268435456}));
  EXPECT_EQ(big.error().text(), "Qel relay wire message is too large: 268435457 bytes exceeds 268435456 bytes");

  // Nothing is parsed past the limit: garbage is refused for its size alone.
  EXPECT_EQ(parse_relay_wire_message("{{{{", 3).error().text(), "Qel relay wire message is too large: 4 bytes exceeds 3 bytes");
}

TEST(RelayRouteError, DisplayTexts) {
  // The aggregates are filled by position, so the table also fixes the meaning of their members:
  // in WrongEndpointForJoin the join comes first, then the expected endpoint, then the one
  // received. Swapping the last two would still compile, and only the text would show it.
  const std::pair<RelayRouteError, std::string_view> cases[] = {
      {route::EmptyField{"codec"}, "codec must not be empty"},
      {route::EndpointNotRegistered{"e"}, "endpoint is not registered: e"},
      {route::JoinNotPending{"j"}, "operator join is not pending: j"},
      {route::JoinAlreadyExists{"j"}, "operator join already exists: j"},
      {route::JoinAlreadyActive{"j"}, "operator join is already active: j"},
      {route::WrongEndpointForJoin{"j", "a", "b"}, "wrong endpoint for join j: expected a, got b"},
      {route::WrongSessionForEndpoint{"e", "a", "b"}, "wrong session for endpoint e: expected a, got b"},
      {route::InvalidRoutePath{"/x"}, "invalid Qel relay route path: /x"},
      {route::MissingToken{}, "missing Qel relay token query parameter"},
      {route::GrantRejected{}, "Qel relay grant was rejected"},
      {route::GrantExpired{}, "Qel relay grant has expired"},
      {route::GrantDenied{"no"}, "Qel relay grant was denied: no"},
      {route::GrantVerificationFailed{"sig"}, "broker grant verification failed: sig"},
      {route::GrantRouteMismatch{}, "verified grant endpoint/session does not match route"},
      {route::GrantOperatorMismatch{}, "verified grant operator does not match pending join"},
      {route::StreamBindingMismatch{"video"}, "Qel endpoint stream binding mismatch for video"},
      {route::StreamClosed{"eof"}, "Qel endpoint stream is closed: eof"},
      {route::StreamDirectionMismatch{StreamDirection::EndpointToOperator, StreamDirection::Bidirectional},
       "Qel endpoint stream direction mismatch: expected EndpointToOperator, got Bidirectional"},
      {route::InvalidWireMessage{"x"}, "invalid Qel relay wire message: x"},
      {route::WireMessageTooLarge{5, 4}, "Qel relay wire message is too large: 5 bytes exceeds 4 bytes"},
      {route::CollaborationDisabled{}, "collaboration not enabled for this grant"},
      {route::TooManyOperators{3}, "session already has 3 operators"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace qm::relay
