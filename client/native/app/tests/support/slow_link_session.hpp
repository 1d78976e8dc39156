#pragma once
// A workspace behind a slow path, for the tests of a session on a slow link: a 1920x1080
// Xvnc showing a photo-like picture, the stand-in bridging channel 1 to it (and serving
// downloads on channel 4), a throttling proxy in front of the stand-in's multiplex port,
// and the client's own session start-up through that proxy, with its remote desktop and
// its refresh nudges.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/core/base/error.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/core/testing/desktop_pictures.hpp"
#include "client/core/testing/throttle_proxy.hpp"
#include "client/core/testing/xvnc.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/app/session_startup.hpp"
#include "client/native/testing/rfb_client_messages.hpp"
#include "client/native/testing/temp_dir.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm::slowlink {

using namespace std::chrono_literals;

inline constexpr unsigned kWidth = 1920;
inline constexpr unsigned kHeight = 1080;

struct SlowLinkOptions {
  std::optional<std::uint64_t> rate_bps = 1'000'000;  // nothing: no proxy at all
  std::size_t path_buffer = 64 * 1024;
  bool tls = false;
  // The desktop behind: a photo-like picture, or plain magenta (whose full picture costs
  // next to nothing).
  bool photo = true;
};

// The silence limit the sessions run with, whatever QUILLMARSH_LINK_SILENCE_MS the
// machine sets, and what a session may take beyond it to end on a loaded machine.
inline constexpr std::chrono::milliseconds kSilenceLimit = mux::kLinkSilenceLimit;
inline constexpr std::chrono::seconds kLoadMargin{25};

// The session's end as the ended screen shows it when the workspace went silent.
inline std::string stopped_answering_message() {
  return join_chain({std::string(native::kSessionEndedMessage), "the workspace stopped answering (no reply for 15 s)"});
}

class SlowLinkSession {
 public:
  explicit SlowLinkSession(SlowLinkOptions options) : options_(options) {
    if (!xvnc_.ok()) return;
    painter_.emplace(xvnc_.display());
    const auto photo = options.photo ? testing::plasma_picture(kWidth, kHeight, 1, dir_.path())
                                     : testing::magenta_picture(kWidth, kHeight);
    if (!painter_->ok() || photo.empty()) return;
    painter_->put(photo, kWidth, kHeight, 0, 0);

    sim::MuxServerOptions o;
    o.tls = options.tls;
    o.welcome = sim::welcome_json({"file_download"}, kWidth, kHeight);
    o.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc_.port());
    files_->attach(o);
    stand_in_ = simtest::start_sim_with_mux(std::move(o));
    std::uint16_t port = stand_in_.mux->port();
    if (options.rate_bps) {
      proxy_.emplace(testing::ThrottleOptions{"127.0.0.1:" + std::to_string(port), *options.rate_bps,
                                              options.path_buffer, {}});
      port = proxy_->port();
    }
    // The test certificate names localhost.
    answer_ = simtest::issue_session(*stand_in_.sim, (options.tls ? "localhost:" : "127.0.0.1:") + std::to_string(port),
                                     options.tls);
    ready_ = true;
  }

  ~SlowLinkSession() {
    rfb_.reset();
    if (links_) native::replace_ui_state(ui_, native::Ended{"user disconnect"});
    runtime_.reset();
    if (stand_in_.sim) stand_in_.sim->stop();
  }

  // The desktop and the stand-in are up (Xvnc, ImageMagick and the X connection worked).
  bool ready() const { return ready_; }

  // Runs the client's start-up through the path; empty once the session is published,
  // else why not.
  std::string start() {
    (void)rt::spawn(runtime_->handle(), rt::sleep_for(1ms)).blocking_join();
    links_ = make_session_links(stand_in_.sim->http_url(), "bearer", answer_);
    native::SessionConsumers c = native::default_session_consumers();
    c.silence_limit = kSilenceLimit;
    c.persisted_downloads_dir = [d = downloads_.path()] { return std::optional<std::string>(d); };
    native::SessionStart s{runtime_->handle(), answer_, std::nullopt, std::nullopt, ui_, links_, false};
    auto started = rt::spawn(runtime_->handle(), native::start_session(std::move(s), std::move(c)), "start_session")
                       .blocking_join_for(120s);
    if (!started || !started->finished()) return "the start-up did not finish";
    if (*started->value) return **started->value;
    published_ = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(ui_->mutex);
    auto* session = std::get_if<native::ConnectedSession>(&ui_->value);
    if (session == nullptr) return "no session was published";
    rfb_ = session->rfb;
    return {};
  }

  std::optional<native::Ended> ended() const {
    std::lock_guard<std::mutex> lock(ui_->mutex);
    if (const auto* e = std::get_if<native::Ended>(&ui_->value)) return *e;
    return std::nullopt;
  }

  // The full (non-incremental) update requests the workspace has had from the client.
  std::size_t full_requests() const {
    native::test::RfbClientMessages m;
    for (const auto& payload : stand_in_.mux->received_on(1)) m.feed(payload);
    return m.full_requests().size();
  }

  // The session's remote desktop, once started.
  const rfb::RfbSessionHandle* rfb() const { return rfb_.get(); }

  // Whole updates the client has drawn.
  std::uint64_t frames() const { return rfb_ ? rfb_->stats->frames.load() : 0; }
  // Bytes that came down the path to the client.
  std::uint64_t bytes_down() const {
    const auto seen = proxy_ ? proxy_->connections() : std::vector<testing::ThrottledConnection>{};
    return seen.empty() ? 0 : seen.back().down_bytes;
  }

  std::chrono::steady_clock::time_point published() const { return published_; }
  const std::string& desktop_display() const { return xvnc_.display(); }
  const std::string& work_dir() const { return dir_.path(); }
  const std::string& downloads() const { return downloads_.path(); }
  testing::ThrottleProxy* proxy() { return proxy_ ? &*proxy_ : nullptr; }
  sim::MuxServer& mux() { return *stand_in_.mux; }
  sim::SimFiles& files() { return *files_; }

 private:
  SlowLinkOptions options_;
  native::test::TempDir dir_;
  native::test::TempDir downloads_;
  testing::Xvnc xvnc_{kWidth, kHeight};
  std::optional<testing::RootPainter> painter_;
  std::shared_ptr<sim::SimFiles> files_ = std::make_shared<sim::SimFiles>();
  simtest::SimWithMux stand_in_;
  std::optional<testing::ThrottleProxy> proxy_;
  broker::SessionResponseBody answer_;
  bool ready_ = false;
  std::optional<rt::Runtime> runtime_{std::in_place};
  native::UiStateHandle ui_ = native::make_ui_state(native::UiState(native::ConnectRequest{"http://127.0.0.1", "demo"}));
  std::shared_ptr<SessionLinks> links_;
  std::shared_ptr<const rfb::RfbSessionHandle> rfb_;
  std::chrono::steady_clock::time_point published_;
};

}  // namespace qm::slowlink
