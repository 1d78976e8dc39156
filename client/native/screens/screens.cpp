/*
 * Draws the login, connecting and ended screens. The login screen edits its state in place, and a
 * press of Connect turns the checked fields into a connect request; the connecting screen only
 * reads that request and offers no way on; the ended screen says why the session stopped and leads
 * back to a login. A change of screen is put in the transition slot, never made directly, so the
 * state being drawn stays valid until the function returns.
 */
#include "client/native/screens/screens.hpp"

#include <imgui.h>

#include <algorithm>

#include "client/core/base/text.hpp"
#include "client/core/base/utf8.hpp"
#include "client/native/screens/form_parts.hpp"
#include "client/native/ui/textures.hpp"
#include "client/native/ui/widgets.hpp"
#include "client/native/app/launch.hpp"
#include "client/native/app/version.hpp"

namespace qm::native {

using namespace ui;

namespace {

// A null logo draws nothing and takes no room; callers that add space under it test for null
// themselves, so no gap is left.
void logo_at(const Column& col, const GuiTexture* logo, float side) {
  if (!logo) return;
  center_next(col, side);
  ImGui::Image(imgui_texture_id(*logo), ImVec2(side, side));
}

// A column as wide as the panel, for screens whose items are all centred.
Column full_column() { return begin_column(ImGui::GetContentRegionAvail().x); }

// Starts a fresh login on the default broker address; nothing of the ended session, such as
// another server typed earlier, is passed on.
UiState back_to_login() { return UiState(fresh_login(std::string(kDefaultBrokerUrl))); }

void login_header(const Column& col, const GuiTexture* logo) {
  if (logo) {
    logo_at(col, logo, 80.0f);
    add_space(8.0f);
  }
  centered_text(col, kProductTitle, strong(38.0f, kDeep));
  centered_text(col, "Your private Quillmarsh workspace", plain(14.0f, kInk));
  add_space(20.0f);
}

void login_options(Login& s) {
  const float w = 360.0f;
  text("Server", plain(13.0f));
  text_field("##server", s.server, w, false);
  add_space(8.0f);
  text("Username", plain(13.0f));
  text_field("##username", s.username, w, false);
  add_space(8.0f);
  text("Password", plain(13.0f));
  text_field("##password", s.password, w, true);
  add_space(8.0f);
  ImGui::Checkbox("Remember this device", &s.remember_device);
  add_space(8.0f);
  text("Screen", plain(13.0f));
  ImGui::SetNextItemWidth(w);
  // The preview is chosen before the list is handled, so a new choice shows in the closed box from
  // the next frame.
  if (ImGui::BeginCombo("##screen", s.all_screens ? "All screens" : "This screen")) {
    if (ImGui::Selectable("This screen", !s.all_screens)) s.all_screens = false;
    if (ImGui::Selectable("All screens", s.all_screens)) s.all_screens = true;
    ImGui::EndCombo();
  }
}

// Runs the form's check; on success the request goes to the transition slot.
void connect_check(Login& s, std::optional<UiState>& next_state) {
  std::string username(utf8::trim(s.username));
  // The username is tested after trimming, the password exactly as typed: spaces around a password
  // are kept and sent.
  if (username.empty() || s.password.empty()) {
    s.error = "Username and password required";
    return;
  }
  std::string server(utf8::trim(s.server));
  if (server.empty()) {
    s.error = "Server is required";
    return;
  }
  ConnectRequest req;
  req.server = std::move(server);
  req.username = std::move(username);
  // Moves the password out and leaves the field empty, so the form does not keep a second copy. It
  // comes after every check, so a refused form still has what the user typed.
  req.password = std::exchange(s.password, std::string());
  req.remember_device = s.remember_device;
  req.all_screens = s.all_screens;
  req.saved_login = false;
  // login_form draws these lines after this check, so an earlier error disappears in the same
  // frame as the successful press.
  s.error.reset();
  s.info.reset();
  next_state.emplace(std::move(req));
}

// Must follow login_options in the frame: the check then reads the fields with this frame's edits
// already in them.
void login_form(const Column& col, Login& s, std::optional<UiState>& next_state) {
  center_next(col, 360.0f);
  if (filled_button("##connect", "Connect", strong(16.0f, kPaper), ImVec2(360.0f, 42.0f), kDeep)) {
    connect_check(s, next_state);
  }
  // Drawn after the button is handled, so a failed check shows in the same frame. Both
  // may carry a broker's text.
  if (s.error) {
    add_space(12.0f);
    centered_text(col, shown_text(*s.error), plain(kBodySize, kAlert));
  }
  if (s.info) {
    add_space(12.0f);
    centered_text(col, shown_text(*s.info), plain(kBodySize, kAccent));
  }
  add_space(12.0f);
  TextStyle link_style = plain(12.0f, kAccent);
  center_next(col, text_size("Forgot password?", link_style).x);
  if (link("##forgot", "Forgot password?", link_style)) {
    // Carries over the server and username as typed, untrimmed, so the user need not enter them
    // again; the password stays behind.
    PasswordReset reset;
    reset.server = s.server;
    reset.username = s.username;
    next_state.emplace(std::move(reset));
  }
  add_space(10.0f);
  TextStyle note{11.0f, Weight::Regular, kInk, true};
  centered_text(col, "Remember this device stores a broker session token in Android Keystore/iOS protected storage.", note);
  centered_text(col, "Your password is not stored or copied to the clipboard.", note);
}

// Centred at the body size; a long text wraps inside the panel rather than running off it,
// and a peer's text of any length shows its first few hundred characters only.
void body_text(const Column& col, std::string_view whole, ImU32 colour) {
  const std::string shown = shown_text(whole);
  TextStyle style = plain(kBodySize, colour);
  // Measured after shortening, in the style it is drawn with. In a 500-point column a 300-point
  // line is centred, while a 700-point one goes on to the wrapped path, which starts at the cursor
  // and is not centred.
  if (text_size(shown, style).x <= col.width) {
    centered_text(col, shown, style);
    return;
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + col.width);
  ui::text(shown, style);
  ImGui::PopTextWrapPos();
}

}  // namespace

void login_screen(Login& s, const GuiTexture* logo, std::optional<UiState>& next_state) {
  Column col = begin_column(360.0f);
  add_space(18.0f);
  login_header(col, logo);
  login_options(s);
  add_space(10.0f);
  login_form(col, s, next_state);
  end_column();
}

void connecting_screen(const ConnectRequest& s, const GuiTexture* logo) {
  Column col = full_column();
  add_space(64.0f);
  if (logo) {
    logo_at(col, logo, 72.0f);
    add_space(8.0f);
  }
  centered_text(col, kProductTitle, strong(36.0f, kDeep));
  add_space(40.0f);
  centered_text(col, "Connecting to " + s.server + "\u2026", plain(16.0f, kInk));
  add_space(16.0f);
  const float spinner_size = 18.0f;
  center_next(col, spinner_size);
  spinner(spinner_size, kInk);
  end_column();
}

void ended_screen(const Ended& s, std::optional<UiState>& next_state) {
  // Exact comparison with two known messages: any other wording, even one differing by a full
  // stop, gets the "Disconnected" heading and is shown as it came, up to the length limit.
  const bool signed_out = s.message == "Your workspace session has ended." || s.message == "user disconnect";
  // The message is bounded, and the screen scrolls in a window too low for it: "Back to
  // login" can always be reached.
  forms::begin_scroll("##ended");
  Column col = full_column();
  add_space(80.0f);
  if (signed_out) {
    centered_text(col, "Signed out", strong(20.0f, kDeep));
  } else {
    centered_text(col, "Disconnected", strong(20.0f, kAlert));
  }
  add_space(8.0f);
  // Only a view: it points at a literal or into `s.message`, and `s` outlives this call.
  std::string_view body = signed_out ? std::string_view("Your workspace session has ended. Sign in again to reconnect.")
                                     : std::string_view(s.message);
  body_text(col, body, kInk);
  // What the end cut off, under either heading.
  if (s.interrupted.count > 0) {
    add_space(8.0f);
    body_text(col, interrupted_transfers_text(s.interrupted), kAlert);
  }
  add_space(24.0f);
  center_next(col, 160.0f);
  if (filled_button("##back", "Back to login", plain(14.0f, kPaper), ImVec2(160.0f, 32.0f), kDeep)) {
    next_state.emplace(back_to_login());
  }
  end_column();
  forms::end_scroll();
}


}  // namespace qm::native
