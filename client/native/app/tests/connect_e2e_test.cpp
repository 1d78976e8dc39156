// From a connect request to a live remote desktop: the connect task signs in at the
// stand-in, gets a session, the session start-up dials the stand-in's multiplex listener
// (bridged to a real Xvnc) and publishes a Session whose framebuffer shows that screen.
#include <gtest/gtest.h>

#include "client/core/runtime/runtime.hpp"
#include "client/core/testing/xvnc.hpp"
#include "client/native/app/connect_task.hpp"
#include "client/native/app/session_startup.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm::native {
namespace {

TEST(ConnectE2E, ASignInReachesALiveRemoteDesktop) {
  testing::Xvnc xvnc(640, 480);
  ASSERT_TRUE(xvnc.ok()) << "Xvnc did not start";
  ASSERT_EQ(testing::run_quiet({"xsetroot", "-solid", "#c81e32"}, xvnc.display()), 0);

  sim::SimConfig config;
  auto sim = std::make_unique<sim::WorkspaceSim>(config);
  sim::MuxServerOptions mux;
  mux.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc.port());
  auto* mux_server = new sim::MuxServer(mux);
  sim->add_service(std::unique_ptr<sim::SimService>(mux_server));
  sim->start();

  rt::Runtime runtime;
  ConnectRequest rq{sim->http_url(), "demo", "demo-password"};
  auto ui = make_ui_state(UiState(rq));
  ConnectServices services;
  services.start_session = [](SessionStart start) { return start_session(std::move(start)); };
  auto task = rt::spawn(runtime.handle(), connect_task(rq, ui, runtime.handle(), services));
  auto joined = task.blocking_join_for(std::chrono::seconds(60));
  ASSERT_TRUE(joined && joined->finished());

  std::shared_ptr<const rfb::RfbSessionHandle> rfb;
  {
    std::lock_guard<std::mutex> lock(ui->mutex);
    auto* session = std::get_if<ConnectedSession>(&ui->value);
    ASSERT_NE(session, nullptr) << screen_name(ui->value.screen()) << ": "
                                << (std::get_if<Ended>(&ui->value) ? std::get<Ended>(ui->value).message : "");
    EXPECT_EQ(session->multiplex, mux_server->address());
    ASSERT_TRUE(session->links);
    EXPECT_EQ(session->links->server, sim->http_url());
    rfb = session->rfb;
  }
  ASSERT_TRUE(rfb);
  EXPECT_EQ(rfb->server.width, 640);
  EXPECT_EQ(rfb->server.height, 480);

  // The root window's colour arrives in the client's framebuffer.
  EXPECT_TRUE(simtest::eventually([&] {
    std::lock_guard<std::mutex> lock(rfb->framebuffer->mutex);
    const auto& fb = rfb->framebuffer->fb;
    const std::size_t at = (static_cast<std::size_t>(240) * fb.width + 320) * 4;
    const auto px = fb.pixels();
    return px.size() > at + 2 && px[at + 2] == 0xc8 && px[at + 1] == 0x1e && px[at] == 0x32;
  })) << "the Xvnc screen never reached the client";

  // The broker saw exactly the road of one sign-in.
  std::vector<std::string> targets;
  for (const auto& r : sim->broker().requests()) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"POST /v1/auth/login", "POST /v1/sessions",
                                               "GET /v1/release/recommended-version"}));
  ASSERT_EQ(mux_server->hellos().size(), 1u);

  // Leaving the session ends it: the stand-in loses the connection.
  replace_ui_state(ui, Ended{"user disconnect"});
  EXPECT_TRUE(mux_server->wait_until([&] { return mux_server->live_connections() == 0; }, std::chrono::seconds(20)));
  runtime.shutdown();
}

}  // namespace
}  // namespace qm::native
