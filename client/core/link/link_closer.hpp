#pragma once
// Closes a session's link from outside its tasks (the session's end guard). It holds
// only weak references and forward declarations, so the screens can own one without
// the link's sockets.

#include <memory>

namespace qm::rt {
class DuplexPipeEnd;
}

namespace qm::mux {

class MuxStream;

// Ends a link for good from any thread: shuts the connection down and closes the link's
// end of the RFB pipe, so every task of the link ends at its current or next wait.
class MuxLinkCloser {
 public:
  MuxLinkCloser() = default;
  MuxLinkCloser(const std::shared_ptr<MuxStream>& stream, const std::shared_ptr<rt::DuplexPipeEnd>& pipe)
      : stream_(stream), pipe_(pipe) {}
  void close() const;

 private:
  std::weak_ptr<MuxStream> stream_;
  std::weak_ptr<rt::DuplexPipeEnd> pipe_;
};

}  // namespace qm::mux
