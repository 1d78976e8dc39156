#pragma once
// The support mode's endpoint relay as the connect task and the endpoint screen see it:
// the relay state shared between the relay task (its only writer) and the GUI thread,
// the relay URL of an endpoint session, and starting and stopping the relay task.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/base/log.hpp"
#include "client/core/broker/broker_answers.hpp"
#include "client/core/runtime/channel_ends.hpp"
#include "client/core/runtime/runtime_handle.hpp"
#include "client/core/support/capture_frame.hpp"
#include "relay_wire/event.hpp"
#include "relay_wire/payload.hpp"

namespace qm::native {

// One screen image: its size on the endpoint, and its pixels as kept for the view (the
// endpoint's size, or smaller to fit the view): RGBA, straight alpha, rows top to bottom;
// rgba.size() == pixel_width * pixel_height * 4.
struct RelayFrame {
  std::vector<std::uint8_t> rgba;
  std::uint64_t frame_id = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t pixel_width = 0;
  std::uint64_t pixel_height = 0;
};

// The ids of the last relay message that parsed; outbound payloads are addressed with it.
struct RelayRoute {
  std::string endpoint_id;
  std::string session_id;
  std::string join_id;
  std::string operator_id;
  friend bool operator==(const RelayRoute&, const RelayRoute&) = default;
};

// The outbound queue of one connection. Bounded: a sender that finds it full drops its
// text and counts it, so a flood of input cannot grow memory without limit.
inline constexpr std::size_t kRelayOutboundCapacity = 4096;
using RelaySender = rt::Sender<std::string>;

// A capture frame as it came, not decoded yet, and the route of its message.
struct QueuedFrame {
  relay::event::CaptureFrame frame;
  RelayRoute route;
};

struct EndpointRelayState {
  std::mutex mutex;
  std::string status;
  // Shared so that readers take the frame without copying its pixels.
  std::shared_ptr<const RelayFrame> frame;
  // Raised by one for every stored frame: the view uploads a texture only when it moved.
  std::uint64_t frame_serial = 0;
  // The view's size in pixels, as the endpoint screen last drew it (0 x 0 before it has):
  // frames are kept no larger than that.
  support::PixelSize view_pixels;
  std::optional<std::string> error;  // the relay's or the decoder's words, kept in their first few hundred characters
  std::optional<RelayRoute> route;
  std::optional<RelaySender> sender;
  std::uint64_t dropped_outbound = 0;
  // The decoder's side. An endpoint can send frames faster than they decode: only the
  // newest one waiting is decoded, a newer one replaces it undecoded, so the view never
  // falls behind the endpoint by more than one frame. The frame shown keeps its message
  // (at most a frame's bytes) and the size it was kept at, so that it is decoded again
  // for the view's new size when the window changes while the endpoint's screen is still.
  std::shared_ptr<const QueuedFrame> next_frame;
  std::shared_ptr<const QueuedFrame> shown_source;
  support::PixelSize shown_kept;
  std::vector<std::uint8_t> decode_spare;  // the replaced frame's pixels, decoded into next
  bool decoding = false;
  // Starts the decoder on the blocking pool; set when the relay task is started.
  std::function<void()> start_decoder;
  // The relay task of this session, so that leaving the session stops it.
  rt::AbortHandle task;
  bool stopped = false;
  // Wakes the GUI thread after each change the screen shows (status, error, a frame),
  // outside the lock. Set before the relay task starts and never changed after.
  std::function<void()> on_change;
};

std::shared_ptr<EndpointRelayState> make_endpoint_relay_state();

// The relay task's updates, each under one lock.
void record_connect_failed(EndpointRelayState& s, std::uint32_t attempt, std::string_view error);
void record_connected(EndpointRelayState& s);
void record_sender(EndpointRelayState& s, RelaySender sender);
void record_route(EndpointRelayState& s, RelayRoute route);
// Returns the frame it replaced (none for the first), so that its pixels are let go of
// outside the lock, or reused for the next frame when nothing else holds them. Once the
// relay is stopped nothing is stored and the frame itself comes back.
std::shared_ptr<const RelayFrame> record_frame(EndpointRelayState& s, std::uint32_t declared_width,
                                               std::uint32_t declared_height, std::uint64_t frame_id,
                                               support::DecodedFrame pixels);
void record_frame_failed(EndpointRelayState& s, std::string_view error);
// The relay task's side: a frame to decode, which replaces one still waiting. Starts
// the decoder when none runs.
void queue_frame(EndpointRelayState& s, std::shared_ptr<const QueuedFrame> frame);
// The screen's side: the size the view is drawn at. Starts the decoder when none runs,
// so that a frame kept at another size is decoded again for this one.
void record_view_size(EndpointRelayState& s, support::PixelSize view);
// The bound a frame decoded now is kept within: the view's size, or before the view was
// first drawn kUnseenViewPixels.
inline constexpr support::PixelSize kUnseenViewPixels{3840, 2160};
support::PixelSize frame_bound(EndpointRelayState& s);
void record_connection_ended(EndpointRelayState& s, std::string reason);

// The INFO event a sender logs for its payload once it is addressed: the message, and the
// fields that follow the route's endpoint_id, session_id and join_id.
struct PayloadEvent {
  std::string_view message;
  std::vector<log::Field> fields;
};

// Wraps one payload (a JSON object written with its keys in ascending byte order) in the
// envelope of the current route and queues it for the writer. Nothing is sent, nor
// `event` logged, before the first relay message (no route) or while the connection is
// down (no sender). Returns whether the text was queued.
bool queue_relay_payload(EndpointRelayState& s, std::string_view payload_json, const PayloadEvent* event = nullptr);
// The same for a payload of the relay's message set, written by the relay message
// writer (the form every outbound message of that set takes).
bool queue_relay_payload(EndpointRelayState& s, relay::QelRelayWirePayload payload, const PayloadEvent* event = nullptr);

// "{ws|wss}://{authority}/qel/relay/operator-joins/{join}/endpoints/{endpoint}/sessions/{session}?token={token}"
// The token rides in the query: the URL is never logged or shown.
std::string relay_url(const std::string& broker_url, const broker::SessionResponseBody& answer,
                      const std::string& endpoint_id, const std::string& join_id);

// Each byte outside A-Z a-z 0-9 - . _ ~ as %XX; a space as "+" when asked.
std::string encode_query_value(std::string_view value, bool space_as_plus);

struct EndpointRelayLaunch {
  rt::RuntimeHandle runtime;
  std::shared_ptr<EndpointRelayState> state;
  std::string url;
  std::string endpoint_id;
  std::string session_id;
  std::string join_id;
  std::string operator_id;
};

// Starts the relay task and returns at once; the task is kept in the state.
void spawn_endpoint_relay(EndpointRelayLaunch launch);

// Stops the relay task of `s` and its writer, and clears the sending end. Idempotent.
void stop_endpoint_relay(EndpointRelayState& s);

}  // namespace qm::native
