// Sessions whose Welcome grants abilities, as a real workspace's does: the stand-in set
// up as the standalone program is (its config's abilities, channel 1 bridged to a real
// Xvnc), and the client's own start-up with its own consumers. Each ability alone and
// all of them together: the session opens with the abilities granted, draws the desktop,
// answers pings, takes input, and ends when the user leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/core/base/log.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/core/testing/xvnc.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/app/session_startup.hpp"
#include "server/workspace-sim/sim_abilities.hpp"
#include "server/workspace-sim/sim_services.hpp"
#include "server/workspace-sim/workspace_sim.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using native::ConnectedSession;

using simtest::eventually;

using simtest::count_logged;

// The flag of a workspace ability by its key.
bool flag(const Abilities& a, const std::string& name) {
  if (name == "clipboard_copy_out") return a.clipboard_copy_out;
  if (name == "clipboard_paste_in") return a.clipboard_paste_in;
  if (name == "file_upload") return a.file_upload;
  if (name == "file_download") return a.file_download;
  if (name == "print") return a.print;
  if (name == "audio") return a.audio;
  if (name == "chat") return a.chat;
  ADD_FAILURE() << "no such workspace ability: " << name;
  return false;
}

bool has(const std::vector<std::string>& v, const std::string& name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

TEST(GrantedAbilities, TheGrantListTakesKnownNamesAndTheWorkspaceSet) {
  EXPECT_EQ(sim::parse_granted_abilities("print,chat,print"), (std::vector<std::string>{"print", "chat"}));
  EXPECT_EQ(sim::parse_granted_abilities("workspace"), sim::workspace_abilities());
  EXPECT_EQ(sim::parse_granted_abilities("none"), std::vector<std::string>{});
  EXPECT_EQ(sim::parse_granted_abilities(""), std::vector<std::string>{});
  EXPECT_EQ(sim::parse_granted_abilities("print,teleport"), std::nullopt);
  EXPECT_EQ(sim::workspace_abilities(),
            (std::vector<std::string>{"clipboard_copy_out", "clipboard_paste_in", "file_upload", "file_download",
                                      "print", "audio", "chat"}));
}

TEST(GrantedAbilities, SessionsOpenWithEachAbilityAloneAndAllTogether) {
  if (!qm::testing::have_program("Xvnc")) GTEST_SKIP() << "Xvnc is not installed";
  qm::testing::Xvnc xvnc(640, 480);
  ASSERT_TRUE(xvnc.ok());
  log::capture_to_memory(true);

  std::vector<std::vector<std::string>> cases;
  for (const auto& a : sim::workspace_abilities()) cases.push_back({a});
  cases.push_back(*sim::parse_granted_abilities("workspace"));
  for (const auto& granted : cases) {
    std::string name;
    for (const auto& a : granted) name += (name.empty() ? "" : ",") + a;
    SCOPED_TRACE(name);

    sim::SimConfig config;
    config.abilities = granted;
    sim::WorkspaceSim sim(config);
    sim::StandaloneOptions standalone;
    standalone.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc.port());
    sim::add_default_services(sim, standalone);
    sim.start();
    const broker::SessionResponseBody answer = simtest::issue_session(sim, sim.broker().mux_address());

    std::optional<rt::Runtime> runtime(std::in_place);
    (void)rt::spawn(runtime->handle(), rt::sleep_for(1ms)).blocking_join();  // the reactor's descriptors
    const std::size_t rtts = count_logged("INFO quillmarsh_client_core: RTT rtt_us=");

    auto ui = native::make_ui_state(native::UiState(native::ConnectRequest{sim.http_url(), "demo"}));
    auto links = make_session_links(sim.http_url(), "bearer", answer);
    native::SessionConsumers consumers = native::default_session_consumers();
    consumers.persisted_downloads_dir = [] { return std::optional<std::string>(); };  // not the user's settings
    consumers.ping_interval_secs = 1;
    native::SessionStart start{runtime->handle(), answer, std::nullopt, std::nullopt, ui, links, false};
    auto started = rt::spawn(runtime->handle(), native::start_session(std::move(start), std::move(consumers)))
                       .blocking_join_for(60s);
    ASSERT_TRUE(started && started->finished());
    ASSERT_EQ(*started->value, std::nullopt);

    std::shared_ptr<const rfb::RfbSessionHandle> rfb;
    {
      std::lock_guard<std::mutex> lock(ui->mutex);
      auto* s = std::get_if<ConnectedSession>(&ui->value);
      ASSERT_NE(s, nullptr);
      for (const auto& a : sim::workspace_abilities()) EXPECT_EQ(flag(s->abilities, a), has(granted, a)) << a;
      rfb = s->rfb;
    }
    EXPECT_EQ(links->print_link.has_value(), has(granted, "print"));
    EXPECT_EQ(links->chat_link.has_value(), has(granted, "chat"));
    EXPECT_EQ(links->upload.has_value(), has(granted, "file_upload") || has(granted, "file_download"));

    // Responsive: the desktop draws, a refresh asked for arrives, pings are answered, and
    // a click still reaches the desktop.
    ASSERT_NE(rfb, nullptr);
    EXPECT_EQ(rfb->server.width, 640);
    ASSERT_TRUE(eventually([&] { return rfb->stats->frames.load() > 0; }));
    const std::uint64_t frames = rfb->stats->frames.load();
    rfb->request_full_refresh();
    EXPECT_TRUE(eventually([&] { return rfb->stats->frames.load() > frames; }));
    EXPECT_TRUE(eventually([&] { return count_logged("INFO quillmarsh_client_core: RTT rtt_us=") > rtts; }));
    rfb->send_pointer(10, 10, 0);
    EXPECT_EQ(rfb->stats->dropped_inputs.load(), 0u);
    {
      std::lock_guard<std::mutex> lock(ui->mutex);
      EXPECT_TRUE(std::holds_alternative<ConnectedSession>(ui->value));
    }
    rfb.reset();

    // The user leaves: the link ends. (Whether every task and descriptor goes too is
    // checked with the stand-in viewer in session_link_test; here a keep-alive write
    // caught by the link's shutdown sometimes never completes, which is still open.)
    native::replace_ui_state(ui, native::Ended{"user disconnect"});
    EXPECT_TRUE(eventually([&] { return links->user_disconnected->load(); }));
    runtime.reset();
    sim.stop();
  }
  log::capture_to_memory(false);
}

}  // namespace
}  // namespace qm
