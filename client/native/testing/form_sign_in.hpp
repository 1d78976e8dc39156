#pragma once
// Signing in through the sign-in form the client's first screen shows, as a user does it:
// the server field's text replaced, then the username, the password and "Sign in".

#include <string>

#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {

// Types into the form of `opened` (the client's window at its sign-in screen) and presses
// Sign in. Empty, or what failed.
inline std::string sign_in_with_form(ClientRun& client, const OpenedWindow& opened, const std::string& server,
                                     const std::string& username, const std::string& password) {
  const WindowRect& w = *opened.window;
  const ScreenLook& look = opened.look;
  const auto fields = field_centres(*opened.shot, w, 100, look.button_top);
  if (fields.size() < 3) return "server, username and password fields not found";
  if (!client.replace_field_text(w, w.width / 2, fields[0])) return "the server field's text was not selected";
  client.type(server);
  client.click(w, w.width / 2, fields[1]);
  client.type(username);
  client.click(w, w.width / 2, fields[2]);
  client.type(password);
  client.click(w, look.button.start + look.button.length / 2, look.button_top + look.button_height / 2);
  return {};
}

}  // namespace qm::native::test
