#include "client/core/link/session_links.hpp"
#include "client/core/rfb/rfb_session.hpp"
#include "client/native/app/connected_session.hpp"

#include "client/native/app/account_setup.hpp"

namespace qm::native {

SessionEndGuard& SessionEndGuard::operator=(SessionEndGuard&& o) noexcept {
  if (this != &o) {
    end();
    links_ = std::move(o.links_);
    closer_ = std::move(o.closer_);
  }
  return *this;
}

void SessionEndGuard::end() {
  if (auto links = std::move(links_)) {
    links->user_disconnected->store(true);
    links->stop_requested->store(true);
    links->clipboard_sync_active->store(false);
  }
  // Shuts the connection and the link's RFB pipe end: every task of the link ends at its
  // current or next wait, and the viewer reads the end of its stream.
  closer_.close();
  closer_ = mux::MuxLinkCloser();
}

ConnectedSession::ConnectedSession() = default;
ConnectedSession::~ConnectedSession() = default;
ConnectedSession::ConnectedSession(ConnectedSession&&) noexcept = default;
ConnectedSession& ConnectedSession::operator=(ConnectedSession&&) noexcept = default;

}  // namespace qm::native
