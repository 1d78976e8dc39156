#pragma once
// The README's demo (scripts/demo-run: a real Xvnc, the stand-in bridged to it and the
// client) started by a window test on its display, with the client's folders, its logs and
// a broker port of its own, and the sign-in a user of the demo types.

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {

class DemoRun {
 public:
  // `extra_env`: what the demo is asked besides (QM_DEMO_SUPPORT, QM_DEMO_PRINT_JOB...).
  // The desktop is left empty (QM_DEMO_DESKTOP_APPS=0) unless asked otherwise: the tests
  // look at its background and at what reaches its root window.
  DemoRun(const XvfbDisplay& display, const TempDir& dir, const std::map<std::string, std::string>& extra_env = {})
      : display_(display), root_(dir.sub("client")), output_(dir.sub("demo.txt")), port_(free_port()) {
    write_v1_features_seen(root_);
    auto env = client_env(display, root_);
    env["QM_DEMO_BROKER_PORT"] = std::to_string(port_);
    env["QM_DEMO_LOG_DIR"] = dir.sub("demo-logs");
    env["QM_DEMO_DESKTOP_APPS"] = "0";
    for (const auto& [k, v] : extra_env) env[k] = v;
    const char* source = std::getenv("QM_SOURCE_DIR");
    const char* bin = std::getenv("QM_BINARY_DIR");
    proc_ = std::make_unique<Proc>(std::vector<std::string>{std::string(source ? source : ".") + "/scripts/demo-run",
                                                            bin ? bin : "."},
                                   env, output_, true);
  }

  // Waits until the demo's desktop is up and its client is being started; xvnc() then
  // names the desktop's display.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return eventually(
        [&] {
          std::smatch m;
          const std::string out = output();
          if (!std::regex_search(out, m, std::regex(R"(remote desktop on display (:\d+))"))) return false;
          xvnc_ = m[1];
          return out.find("demo: sign in with") != std::string::npos ||
                 out.find("demo: support mode:") != std::string::npos;
        },
        limit);
  }

  // Types the demo's server, user and password into the sign-in form `opened` shows and
  // presses Sign in; the form's screenshot is saved as `save_as`. Empty, or what failed.
  // `key_before_connect`: a key pressed after the password, before the click on Connect.
  // `user` and `password`: another of the README's users of the demo.
  std::string sign_in(const OpenedWindow& opened, const std::string& save_as, const std::string& key_before_connect = {},
                      const std::string& user = "demo", const std::string& password = "demo-password") const {
    return test::sign_in(display_, opened, broker_url(), user, password, save_as, key_before_connect,
                         [this] { return log_text(); });
  }

  // Ends the demo and everything it started.
  void stop() { proc_.reset(); }

  std::string broker_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& xvnc() const { return xvnc_; }
  const std::string& root() const { return root_; }
  std::string output() const { return read_text(output_); }
  // The client's start-up log, empty until it is written.
  std::string log_text() const {
    const auto file = newest_start_log(root_ + "/state/Quillmarsh/logs");
    return file ? read_text(*file) : std::string();
  }

 private:
  const XvfbDisplay& display_;
  std::string root_;
  std::string output_;
  std::uint16_t port_;
  std::string xvnc_;
  std::unique_ptr<Proc> proc_;
};

}  // namespace qm::native::test
