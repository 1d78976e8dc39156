#pragma once
// What a send on a channel gives back when it could not queue its value (channel.hpp),
// apart from the channel itself so handles that only pass sends on need no Asio.

#include <cstdint>

namespace qm::rt {

// The channel was closed; the value that could not be sent comes back.
template <typename T>
struct SendError {
  T value;
};

enum class TrySendErrorKind : std::uint8_t { Full, Closed };

template <typename T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
  bool full() const { return kind == TrySendErrorKind::Full; }
  bool closed() const { return kind == TrySendErrorKind::Closed; }
};

}  // namespace qm::rt
