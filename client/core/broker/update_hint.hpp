#pragma once
// The update hint: before a workspace session starts, the broker is asked which client
// version it recommends; an older running version gets a hint that the update notice
// shows with a download link. Never fails its caller.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/broker/broker_answers.hpp"
#include "client/core/broker/broker_client.hpp"
#include "client/core/broker/update_hint_record.hpp"

namespace qm::broker {

inline constexpr std::string_view kRunningVersion = "1.0.2";
// Where users download the client when the broker names no page of its own.
inline constexpr std::string_view kBuiltinDownloadsPage = "https://quillmarsh.example/app/downloads/current-version/";


// Every maximal run of ASCII digits as one unsigned 64-bit number, in order. Nothing when
// the text holds no digit or a run does not fit 64 bits.
std::optional<std::vector<std::uint64_t>> parse_version_components(std::string_view text);

// The hint for an answer when `running` is older than its recommended version.
std::optional<UpdateHint> update_hint_for(const RecommendedVersionResponseBody& answer,
                                          std::string_view running = kRunningVersion);

// Asks the broker; a failed request logs "manual update hint unavailable" at debug.
boost::asio::awaitable<std::optional<UpdateHint>> fetch_update_hint(const BrokerClient& client);

}  // namespace qm::broker
