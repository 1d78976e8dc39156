/*
 * Draws the second sign-in step as a form rebuilt from TwoFactor on each frame. One text field
 * edits either the authenticator code or the recovery code in place, filtered by an ImGui callback
 * while typing and again once the widget returns. Verify passes the state to submit_two_factor,
 * and the sign-in task starts only if that yields a launch. Cancel leaves through ctx.next_state.
 */
#include <imgui.h>

#include "client/native/account/account_forms.hpp"
#include "client/native/ui/fonts.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/account/account_starts.hpp"
#include "client/native/screens/form_parts.hpp"
#include "client/native/app/version.hpp"
#include "client/native/ui/bidi.hpp"

namespace qm::native {

using namespace ui;

namespace {

constexpr float kWidth = 360.0f;

// Handed to the callback through ImGui's UserData pointer. It can live on code_field's stack
// because ImGui calls back only during InputText.
struct FilterSpec {
  std::string* value;
  bool recovery;
};

// Filters typed and pasted characters as they arrive, and cuts the text to its limit.
int code_callback(ImGuiInputTextCallbackData* data) {
  auto* spec = static_cast<FilterSpec*>(data->UserData);
  switch (data->EventFlag) {
    case ImGuiInputTextFlags_CallbackCharFilter:
      // Returning 1 makes ImGui drop the character, 0 keeps it.
      return spec->recovery ? (recovery_char_allowed(data->EventChar) ? 0 : 1) : (totp_char_allowed(data->EventChar) ? 0 : 1);
    case ImGuiInputTextFlags_CallbackEdit: {
      const int limit = spec->recovery ? 16 : 6;
      // Pasting 12345678 as a 6-digit code deletes 2 characters from position 6, leaving 123456.
      if (data->BufTextLen > limit) data->DeleteChars(limit, data->BufTextLen - limit);
      return 0;
    }
    case ImGuiInputTextFlags_CallbackResize:
      // Resizing may move the string's storage, so Buf must be pointed at it again before ImGui
      // goes on writing.
      spec->value->resize(static_cast<std::size_t>(data->BufTextLen));
      data->Buf = spec->value->data();
      return 0;
    default: return 0;
  }
}

void code_field(std::string& value, bool recovery) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
  if (!recovery) ImGui::PushFont(font(18.0f, Weight::Bold));
  ImGui::SetNextItemWidth(kWidth);
  FilterSpec spec{&value, recovery};
  const ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackCharFilter |
                                    ImGuiInputTextFlags_CallbackEdit;
  // The two modes have separate ids, so ImGui keeps no cursor or undo state from one in the other.
  // The extra byte is the string's terminator.
  ImGui::InputText(recovery ? "##recovery_code" : "##totp_code", value.data(), value.capacity() + 1, flags,
                   &code_callback, &spec);
  value.resize(std::char_traits<char>::length(value.c_str()));
  if (!recovery) ImGui::PopFont();
  ImGui::PopStyleVar();
  // Whatever got past the widget (text set while it was inactive) is cleaned too.
  value = recovery ? filter_recovery_code(value) : filter_totp_code(value);
}

}  // namespace

void two_factor_screen(TwoFactor& s, ScreenContext& ctx) {
  forms::begin_scroll("##two_factor");
  Column col = begin_column(kWidth);
  const std::string prompt = s.use_recovery_code
                                 ? "Enter one of the 16-character recovery codes for " + isolated(s.username) + "."
                                 : "Open your authenticator app and enter the 6-digit code for " + isolated(s.username) + ".";
  forms::heading(col, ctx.logo, "Two-factor required", prompt);
  forms::label(s.use_recovery_code ? "Recovery code" : "6-digit code");
  code_field(s.use_recovery_code ? s.recovery_code : s.code, s.use_recovery_code);
  add_space(20.0f);
  if (forms::primary_button(col, "##verify", s.busy ? "Verifying\u2026" : "Verify and connect", kWidth, 42.0f, 16.0f,
                            s.busy)) {
    if (auto launch = submit_two_factor(s)) {
      start_two_factor(ctx.runtime, std::move(*launch), ctx.ui);
    }
  }
  forms::error_line(col, s.error);
  add_space(14.0f);
  if (forms::centered_link(col, "##mode", s.use_recovery_code ? "Use authenticator app instead" : "Use a recovery code instead",
                           kAccent)) {
    // The field above is already drawn, so the other mode shows from the next frame.
    toggle_two_factor_mode(s);
  }
  add_space(8.0f);
  if (forms::centered_link(col, "##cancel", "Cancel", kInk)) {
    ctx.next_state.emplace(fresh_login(std::string(kDefaultBrokerUrl)));
  }
  end_column();
  forms::end_scroll();
}

}  // namespace qm::native
