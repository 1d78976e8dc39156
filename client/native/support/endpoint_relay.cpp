/*
 * Keeps the state that an endpoint session's relay task, frame decoder and GUI thread share, and
 * builds the session's URL and outbound messages. The record functions change that state under its
 * mutex, and those that alter what the screen shows wake the window once the mutex is free. A new
 * frame or view size may also claim and start the decoder, whose results come back through
 * record_frame. Outbound payloads work on copies of the route and sender, so wrapping and queueing
 * happen outside the lock; both must have been recorded first.
 */
#include "client/native/support/endpoint_relay.hpp"

#include <utility>

#include "client/core/json/json_writer.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/text.hpp"
#include "client/core/base/utf8.hpp"

namespace qm::native {

namespace {

// Tells the window about a change once the lock taken after it is released.
struct TellOnChange {
  const EndpointRelayState& s;
  ~TellOnChange() {
    if (s.on_change) s.on_change();
  }
};

}  // namespace

std::shared_ptr<EndpointRelayState> make_endpoint_relay_state() {
  auto s = std::make_shared<EndpointRelayState>();
  s->status = "Connecting to endpoint relay";
  return s;
}

void record_connect_failed(EndpointRelayState& s, std::uint32_t attempt, std::string_view error) {
  // Declared before the lock guard, so destroyed after it: on_change runs with the mutex free and
  // may lead to code that takes it again.
  TellOnChange tell{s};
  std::lock_guard<std::mutex> lock(s.mutex);
  s.status = "Reconnecting to endpoint relay (" + std::to_string(attempt) + ")";
  s.error = shown_text("Endpoint relay connection failed: " + std::string(error));
  // Without a sender, queue_relay_payload refuses input until record_sender supplies the next
  // connection's.
  s.sender.reset();
}

void record_connected(EndpointRelayState& s) {
  TellOnChange tell{s};
  std::lock_guard<std::mutex> lock(s.mutex);
  s.status = "Connected to endpoint relay; waiting for video";
  s.error.reset();
}

void record_sender(EndpointRelayState& s, RelaySender sender) {
  // No on_change here or in record_route: neither value is shown on the screen.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sender = std::move(sender);
}

void record_route(EndpointRelayState& s, RelayRoute route) {
  std::lock_guard<std::mutex> lock(s.mutex);
  s.route = std::move(route);
}

std::shared_ptr<const RelayFrame> record_frame(EndpointRelayState& s, std::uint32_t declared_width,
                                               std::uint32_t declared_height, std::uint64_t frame_id,
                                               support::DecodedFrame pixels) {
  // Built before the lock, to keep the allocation out of it, and as a non-const object, which is
  // what lets reclaim_pixels cast const away and reuse the pixels later.
  auto frame = std::make_shared<RelayFrame>(RelayFrame{std::move(pixels.rgba), frame_id, pixels.width, pixels.height,
                                                       pixels.pixel_width, pixels.pixel_height});
  std::shared_ptr<const RelayFrame> old;
  TellOnChange tell{s};
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.stopped) return frame;  // a decode that finished after the session was left
  // Uses the size the message declared; the frame itself holds the decoded image's size, which may
  // differ.
  s.status = "Receiving video: " + std::to_string(declared_width) + "x" + std::to_string(declared_height) + " frame " +
             std::to_string(frame_id);
  old = std::exchange(s.frame, std::move(frame));
  // Also moves when the same frame_id is decoded again for a new view size, so the serial, not the
  // id, tells that the pixels changed.
  ++s.frame_serial;
  s.error.reset();
  return old;
}

void record_frame_failed(EndpointRelayState& s, std::string_view error) {
  TellOnChange tell{s};
  std::lock_guard<std::mutex> lock(s.mutex);
  s.error = shown_text("Frame decode failed: " + std::string(error));
}

namespace {

// Claims the decoder's turn under the lock: the function to call outside it, if none runs.
std::function<void()> claim_decoder(EndpointRelayState& s) {
  // The decoder clears `decoding` under this same mutex when it finds no work. Work stored before
  // this check is therefore either picked up by the running decoder or starts a new one.
  if (s.decoding || s.stopped || !s.start_decoder) return {};
  s.decoding = true;
  return s.start_decoder;
}

}  // namespace

void queue_frame(EndpointRelayState& s, std::shared_ptr<const QueuedFrame> frame) {
  std::function<void()> start;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Must be stored before the claim, in the same locked section, or a decoder about to finish
    // could miss it.
    s.next_frame = std::move(frame);
    start = claim_decoder(s);
  }
  if (start) start();
}

void record_view_size(EndpointRelayState& s, support::PixelSize view) {
  std::function<void()> start;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.view_pixels = view;
    start = claim_decoder(s);
  }
  // Called unlocked because the decoder takes the mutex itself. If the stored frame already fits
  // the new size, it finds nothing to do and ends.
  if (start) start();
}

support::PixelSize frame_bound(EndpointRelayState& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.view_pixels.width == 0 || s.view_pixels.height == 0 ? kUnseenViewPixels : s.view_pixels;
}

// Leaves the frame and the route in place, so the last image stays available while the task
// reconnects; only the sender goes.
void record_connection_ended(EndpointRelayState& s, std::string reason) {
  TellOnChange tell{s};
  std::lock_guard<std::mutex> lock(s.mutex);
  s.status = "Reconnecting to endpoint relay";
  s.error = shown_text(reason);
  s.sender.reset();
}

std::string encode_query_value(std::string_view value, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    // A plain char may be negative, which would make the shift below index outside kHex. As
    // unsigned, byte 0xC3 gives 12 and 3, so "%C3".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      // A literal '+' in the value takes the branch below and becomes "%2B", so it can't be
      // confused with a space.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string relay_url(const std::string& broker_url, const broker::SessionResponseBody& answer,
                      const std::string& endpoint_id, const std::string& join_id) {
  std::string_view rest = utf8::trim(broker_url);
  std::string scheme = "wss";
  if (rest.rfind("https://", 0) == 0) {
    rest.remove_prefix(8);
  } else if (rest.rfind("http://", 0) == 0) {
    scheme = "ws";
    rest.remove_prefix(7);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  return scheme + "://" + std::string(authority) + "/qel/relay/operator-joins/" + encode_query_value(join_id, false) +
         "/endpoints/" + encode_query_value(endpoint_id, false) + "/sessions/" +
         encode_query_value(answer.session_id, false) + "?token=" + encode_query_value(answer.capability, true);
}

namespace {

// Addresses one payload with the current route and queues it for the writer; `envelope`
// writes the text from the route.
template <class Envelope>
bool queue_with_route(EndpointRelayState& s, const PayloadEvent* event, Envelope&& envelope) {
  std::optional<RelayRoute> route;
  std::optional<RelaySender> sender;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    route = s.route;
    sender = s.sender;
  }
  // Checked before the event is logged, so a payload that can't be addressed leaves no log line. A
  // logged one may still be refused by the queue below.
  if (!route || !sender) return false;
  if (event != nullptr) {
    std::vector<log::Field> fields = {
        {"endpoint_id", route->endpoint_id}, {"session_id", route->session_id}, {"join_id", route->join_id}};
    fields.insert(fields.end(), event->fields.begin(), event->fields.end());
    log::event(log::Level::Info, "quillmarsh", event->message, fields);
  }
  auto sent = sender->try_send(envelope(*route));
  if (!sent.ok()) {
    // A closed queue means the connection ended, which isn't counted as a dropped text.
    if (!sent.error().closed()) {
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.dropped_outbound;
    }
    return false;
  }
  return true;
}

}  // namespace

bool queue_relay_payload(EndpointRelayState& s, relay::QelRelayWirePayload payload, const PayloadEvent* event) {
  return queue_with_route(s, event, [&](const RelayRoute& route) {
    // queue_with_route calls the envelope at most once, which is why the payload can be moved out
    // here.
    return relay::write_outbound_relay_message(
        {route.endpoint_id, route.session_id, route.join_id, route.operator_id, std::move(payload)});
  });
}

// Key payloads carry a member ("key", the typed character) that the relay's message set
// does not hold, so they come as text and only the envelope is written here, in the same
// compact, key-sorted form.
bool queue_relay_payload(EndpointRelayState& s, std::string_view payload_json, const PayloadEvent* event) {
  return queue_with_route(s, event, [&](const RelayRoute& route) {
    std::string text;
    // The extra room is only a starting size for the envelope; longer ids just make the string
    // grow.
    text.reserve(payload_json.size() + 160);
    text += "{\"endpoint_id\":";
    json::append_quoted(text, route.endpoint_id);
    text += ",\"join_id\":";
    json::append_quoted(text, route.join_id);
    text += ",\"message\":";
    // Inserted as it stands, without quoting or checking, so the caller must pass a complete JSON
    // object.
    text += payload_json;
    text += ",\"operator_id\":";
    json::append_quoted(text, route.operator_id);
    text += ",\"session_id\":";
    json::append_quoted(text, route.session_id);
    text += '}';
    return text;
  });
}

}  // namespace qm::native
