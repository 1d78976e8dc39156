#include "client/native/frame/client_app.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <stdexcept>

#include "client/core/base/log.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/core/runtime/runtime_handle.hpp"
#include "client/native/app/connect_watcher.hpp"
#include "client/native/app/connected_session.hpp"
#include "client/native/app/launch.hpp"
#include "client/native/app/session_shortcuts.hpp"
#include "client/native/app/version.hpp"
#include "client/native/clipboard/clipboard_sync.hpp"
#include "client/native/files/inbound_file_handler.hpp"
#include "client/native/platform/monitor_layout.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/screens/screens.hpp"
#include "client/native/screens/endpoint_screen.hpp"
#include "client/native/screens/session_frame.hpp"
#include "client/native/settings/settings.hpp"
#include "client/native/support/endpoint_relay.hpp"
#include "client/native/ui/assets.hpp"
#include "client/native/ui/floating_windows.hpp"
#include "client/native/ui/theme.hpp"

namespace qm::native {

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing;

// A window-wide panel (the header, the central panel) that stays behind floating windows.
void begin_panel(const char* id, ImVec2 pos, ImVec2 size, float margin, ImU32 fill) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  ImGui::Begin(id, nullptr, kPanelFlags);
  // The panel has taken its margin and look; the drop-downs and pop-ups opened inside it
  // keep the theme's own.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
}

void end_panel() { ImGui::End(); }

// Floating windows open centred and inside the window, not beyond its edges; a zero
// height fits the content.
void place_floating(ImVec2 default_size) {
  ImVec2 display = ImGui::GetIO().DisplaySize;
  ImVec2 size(std::min(default_size.x, std::max(100.0f, display.x - 16.0f)),
              default_size.y > 0.0f ? std::min(default_size.y, std::max(100.0f, display.y - 48.0f)) : 0.0f);
  ImGui::SetNextWindowSize(size, ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
}

}  // namespace

SupportSnapshot support_snapshot(const QelEndpoint& e) {
  SupportSnapshot s;
  s.endpoint_id = e.endpoint_id;
  s.session_id = e.session_id;
  s.join_id = e.join_id;
  if (e.relay) {
    std::lock_guard relay_lock(e.relay->mutex);  // inside the UiState lock, as everywhere
    s.relay_status = e.relay->status;
    s.last_error = e.relay->error;
    if (const auto& f = e.relay->frame) {
      s.latest_frame = std::to_string(f->frame_id) + " (" + std::to_string(f->width) + "x" + std::to_string(f->height) + ")";
    }
  }
  return s;
}

ClientApp::ClientApp(std::unique_ptr<rt::Runtime> rt, UiStateHandle ui) : runtime(std::move(rt)), ui_state(std::move(ui)) {}

ClientApp::~ClientApp() {
  // However the window went (closed, the client told to quit), a session still shown
  // ends first, as a disconnect would end it: the keys the workspace has down go up, and
  // the runtime stays until the link has written that (or the bound has passed).
  if (ui_state) {
    UiState shown;
    {
      std::lock_guard lock(ui_state->mutex);
      if (std::holds_alternative<ConnectedSession>(ui_state->value)) {
        shown = std::exchange(ui_state->value, UiState(Ended{std::string(kUserDisconnectMessage)}));
      }
    }
  }
  (void)wait_for_session_ends(2 * kLinkDrainBound);
  // The runtime goes next: its tasks are cancelled while everything they might reach
  // through their own handles still exists. Before it, the clipboard thread, which sends
  // into its queues and wakes its tasks.
  stop_clipboard_sync_threads();
  if (runtime) runtime->shutdown();
  runtime.reset();
  // A "V1 features" choice still being saved gets a short while; past it the process ends
  // and the settings file stays as it was.
  (void)wait_v1_choice_saved(kSettingsSaveExitBound);
}

namespace {

SettingsSaver& v1_choice_saver() {
  static SettingsSaver* saver = new SettingsSaver();  // lives to the process's end, as its worker
  return *saver;
}

}  // namespace

void persist_v1_choice(bool do_not_show) {
  v1_choice_saver().save([do_not_show](PersistedSettings& s) { s.suppress_v1_features_on_startup = do_not_show; },
                         [](const IoError& error) {
                           log::warn("quillmarsh", "failed to persist production feature panel preference",
                                     {{"error", log::display(error.message())}});
                         });
}

bool wait_v1_choice_saved(std::chrono::milliseconds bound) { return v1_choice_saver().wait_saved(bound); }

float ClientApp::header_panel_step(FrameContext&) {
  const float margin = 8.0f;
  const float height = margin * 2.0f + 18.0f;
  begin_panel("##header", ImVec2(0, 0), ImVec2(ImGui::GetIO().DisplaySize.x, height), margin, ui::kDeep);
  header_panel(show_about, show_v1_features, show_diagnostics);
  end_panel();
  return height;
}

void ClientApp::v1_features_step() {
  if (!show_v1_features) return;
  bool close_requested = false;
  place_floating(ImVec2(600.0f, 600.0f));
  if (ImGui::Begin("V1 features", &show_v1_features, ImGuiWindowFlags_NoCollapse)) {
    v1_features_panel(v1_do_not_show, close_requested);
  }
  ImGui::End();
  if (close_requested) {
    show_v1_features = false;
    persist_v1_choice(v1_do_not_show);
  } else if (!show_v1_features) {
    persist_v1_choice(v1_do_not_show);  // closed with the window's own close button
  }
}

void ClientApp::diagnostics_step(UiScreen noted) {
  if (!show_diagnostics) return;
  std::optional<SupportSnapshot> snapshot;
  {
    std::lock_guard lock(ui_state->mutex);
    if (const auto* e = std::get_if<QelEndpoint>(&ui_state->value)) snapshot = support_snapshot(*e);
  }
  if (snapshot) {
    place_floating(ImVec2(520.0f, 0.0f));
    show_support_snapshot_window(show_diagnostics, *snapshot);
  } else if (noted != UiScreen::Session && noted != UiScreen::QelEndpoint) {
    place_floating(ImVec2(520.0f, 0.0f));
    show_diagnostics_window(show_diagnostics, nullptr);
  }
}

void ClientApp::screen_step(FrameContext& frame, float top, std::optional<UiState>& next_state) {
  ImVec2 display = ImGui::GetIO().DisplaySize;
  ImVec2 pos(0, top), size(display.x, std::max(0.0f, display.y - top));
  const GuiTexture* logo_ptr = logo ? &*logo : nullptr;
  std::lock_guard lock(ui_state->mutex);
  UiState& state = ui_state->value;
  // The state may have changed since the window's mode was chosen this frame.
  frame.window_in_mode = window_switched && wanted_window_mode(state) == applied_window_mode;
  switch (state.screen()) {
    case UiScreen::Session:
      session_frame(*this, frame, std::get<ConnectedSession>(state), ui_state, runtime ? runtime->handle() : rt::RuntimeHandle(),
                    pos, size, next_state);
      return;
    case UiScreen::QelEndpoint:
      // The session view and the endpoint view draw here on opaque black.
      begin_panel("##central", pos, size, 0.0f, ui::kBlack);
      endpoint_view(frame, std::get<QelEndpoint>(state));
      end_panel();
      // The view forwards keys to the endpoint but keeps this one: the support snapshot.
      if (shortcut_fired(frame.input.events, frame.input.modifiers, input::Key::D)) show_diagnostics = !show_diagnostics;
      return;
    default: break;
  }
  begin_panel("##central", pos, size, 48.0f, ui::kPaper);
  const rt::RuntimeHandle account_runtime = runtime ? runtime->handle() : rt::RuntimeHandle();
  ScreenContext account{logo_ptr, next_state, ui_state, account_runtime, system_url_opener()};
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Login>) {
          login_screen(s, logo_ptr, next_state);
        } else if constexpr (std::is_same_v<T, ConnectRequest>) {
          connecting_screen(s, logo_ptr);
        } else if constexpr (std::is_same_v<T, Ended>) {
          ended_screen(s, next_state);
        } else if constexpr (std::is_same_v<T, PasswordReset>) {
          password_reset_screen(s, account);
        } else if constexpr (std::is_same_v<T, PasswordChangeForm>) {
          password_change_screen(s, account);
        } else if constexpr (std::is_same_v<T, RecoverySetupForm>) {
          recovery_setup_screen(s, account);
        } else if constexpr (std::is_same_v<T, TwoFactor>) {
          two_factor_screen(s, account);
        } else if constexpr (std::is_same_v<T, AdminPasskey>) {
          admin_passkey_screen(s, account);
        }
      },
      static_cast<UiStateVariant&>(state));
  end_panel();
}

void ClientApp::update_frame(FrameContext& frame) {
  // Theme.
  ui::apply_theme();

  // A window that shrank (a session that ended from full screen) keeps its floating
  // windows within reach.
  ui::keep_floating_windows_in_view(ImGui::GetIO().DisplaySize, last_display_);

  // Window mode.
  WindowMode wanted;
  {
    std::lock_guard lock(ui_state->mutex);
    wanted = wanted_window_mode(ui_state->value);
  }
  if (wanted != applied_window_mode) {
    auto layout = wanted == WindowMode::AllScreens ? monitor_layout() : std::nullopt;
    for (auto& cmd : window_mode_commands(wanted, layout)) frame.send_viewport_command(std::move(cmd));
    applied_window_mode = wanted;
    mode_switch.begin(wanted, layout, frame.input.time);
  }
  const auto window = frame.input.viewports.find(frame.input.viewport_id);
  const bool switching = !window_switched;
  window_switched = mode_switch.done(window == frame.input.viewports.end() ? nullptr : &window->second,
                                     frame.input.time);
  if (auto again = mode_switch.ask_again(frame.input.time); !again.empty()) {
    const input::Rect* at = window == frame.input.viewports.end() || !window->second.inner_rect
                                ? nullptr
                                : &*window->second.inner_rect;
    log::debug("quillmarsh", "window mode asked again",
               {{"mode", window_mode_name(applied_window_mode)},
                {"try", static_cast<std::uint64_t>(mode_switch.asked_again())},
                {"x", at ? static_cast<double>(at->min.x) : 0.0},
                {"y", at ? static_cast<double>(at->min.y) : 0.0}});
    for (auto& cmd : again) frame.send_viewport_command(std::move(cmd));
  }
  if (switching && window_switched) {
    log::debug("quillmarsh", "window mode switched",
               {{"mode", window_mode_name(applied_window_mode)}, {"shown", mode_switch.shown()}});
  }
  if (const auto again = mode_switch.look_again_in(frame.input.time)) {
    frame.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(*again)));
  }

  // Logo, once.
  if (!logo) logo = frame.textures.upload_rgba(decode_logo(), TextureFilter::Linear);

  // Which screen is shown.
  UiScreen noted;
  {
    std::lock_guard lock(ui_state->mutex);
    noted = ui_state->value.screen();
  }

  // Header, outside a session and the endpoint view.
  float top = 0.0f;
  if (noted != UiScreen::Session && noted != UiScreen::QelEndpoint) top = header_panel_step(frame);

  // About.
  if (show_about) {
    place_floating(ImVec2(360.0f, 420.0f));
    std::string title = "About " + std::string(kProductTitle);
    if (ImGui::Begin(title.c_str(), &show_about, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize)) {
      about_panel(logo ? &*logo : nullptr);
    }
    ImGui::End();
  }

  // "V1 features".
  v1_features_step();

  // Diagnostics outside a session.
  diagnostics_step(noted);

  // The screen, with UiState locked throughout.
  std::optional<UiState> next_state;
  screen_step(frame, top, next_state);

  // The screen's transition, under a second lock; it wakes the loop, so the new screen's
  // first frame follows at once.
  if (next_state) replace_ui_state(ui_state, std::move(*next_state));
}

std::unique_ptr<ClientApp> create_client_app(AppCreation c) {
  UiState first = first_screen(c.args, kDefaultBrokerUrl, kDefaultSupportBrokerUrl);
  PersistedSettings settings = load_settings();
  UiStateHandle ui = make_ui_state(std::move(first));
  ui->wake_gui = c.request_repaint;
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("static rt config: ") + e.what());
  }
  rt::RuntimeHandle handle = runtime->handle();
  // A download cut off by a crash left its temporary file behind; swept once, off the
  // GUI thread, on a thread of its own (a hung downloads folder then holds that one).
  (void)rt::spawn_thread(handle, [dir = settings.downloads_dir] { sweep_leftover_downloads(dir); }, "download_sweep");
  auto app = std::make_unique<ClientApp>(std::move(runtime), ui);
  // xrandr runs once, on a thread of its own, long before a session asks for all screens.
  start_monitor_probe();
  app->monitor_layout = []() -> std::optional<MonitorBounds> {
    const LayoutSnapshot snap = monitor_layout_snapshot();
    if (!snap.layout) return std::nullopt;
    return MonitorBounds{snap.layout->origin.x, snap.layout->origin.y, snap.layout->size.x, snap.layout->size.y};
  };
  app->show_v1_features = !settings.suppress_v1_features_on_startup;
  app->v1_do_not_show = settings.suppress_v1_features_on_startup;
  if (c.request_repaint) c.request_repaint();
  start_connect_request_watcher(handle, ui, std::move(c.start_connect_task));
  return app;
}

}  // namespace qm::native
