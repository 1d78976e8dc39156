#include "client/native/support/endpoint_relay.hpp"

#include "client/core/base/log.hpp"
#include "client/core/base/utf8.hpp"

namespace qm::native {

std::shared_ptr<EndpointRelayState> make_endpoint_relay_state() {
  auto s = std::make_shared<EndpointRelayState>();
  s->status = "Connecting to endpoint relay";
  return s;
}

std::string encode_query_value(std::string_view value, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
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

void spawn_endpoint_relay(EndpointRelayLaunch launch) {
  // The relay client is not part of this build yet: say so on the endpoint screen.
  std::lock_guard<std::mutex> lock(launch.state->mutex);
  launch.state->last_error = "the endpoint relay client is not available in this build";
  log::warn("quillmarsh", "qel-support: endpoint relay unavailable", {{"endpoint_id", launch.endpoint_id}});
}

}  // namespace qm::native
