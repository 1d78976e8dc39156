#pragma once
// The shared record of one workspace session: made by the connect task just before the
// session start-up, kept in the published session, and reached by the tasks that outlive
// the start-up (capability refresh, clipboard thread, refresh nudges, end watcher).
//
// The flags are separate shared objects so a holder can keep one without the record. The
// slots each have their own lock; hold one only to store, replace, copy or test its
// value, never across a wait, and never two at once.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "client/core/broker/broker_answers.hpp"
#include "client/core/link/session_slots.hpp"

namespace qm {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag(bool initial) { return std::make_shared<std::atomic<bool>>(initial); }

// The current session answer; the capability refresh replaces it whole on renewal.
struct SessionRecord {
  mutable std::mutex mutex;
  broker::SessionResponseBody answer;

  broker::SessionResponseBody copy() const {
    std::lock_guard<std::mutex> lock(mutex);
    return answer;
  }
  void replace(broker::SessionResponseBody next) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(next);
  }
};

struct SessionLinks {
  std::string server;  // the broker base URL of the sign-in, as typed
  std::string bearer;  // the sign-in's bearer token
  std::shared_ptr<SessionRecord> session_record = std::make_shared<SessionRecord>();
  SharedFlag stop_requested = make_flag(false);     // ends the capability refresh
  SharedFlag user_disconnected = make_flag(false);  // the user left the session
  SharedFlag clipboard_sync_active = make_flag(true);
  SharedFlag file_paste_requested = make_flag(false);
  // Filled by the session start-up (each slot under its own lock).
  SessionSlot<UploadContext> upload;
  SessionSlot<PrintLink> print_link;
  SessionSlot<ChatLink> chat_link;
  // How the session ended, for the ended screen and the log: the first word on it, the
  // cause of a failure (the link's I/O, a broken frame, a silent workspace, the remote
  // desktop's stream) or an empty text when the workspace closed the link cleanly; no
  // value until then.
  SessionSlot<std::string> end_cause;
};

// A new record for a session answer: flags at their starting values, slots empty.
inline std::shared_ptr<SessionLinks> make_session_links(std::string server, std::string bearer,
                                                        broker::SessionResponseBody answer) {
  auto links = std::make_shared<SessionLinks>();
  links->server = std::move(server);
  links->bearer = std::move(bearer);
  links->session_record->answer = std::move(answer);
  return links;
}

}  // namespace qm
