// What a trace-level log keeps of typing into the session: key kinds and the names of
// keys that type nothing, never a typed character, from the window's key events through
// the input bridge and the session view's keyboard step (the path a password typed into
// the workspace takes).

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "client/core/base/log.hpp"
#include "client/native/session/session_view.hpp"
#include "client/native/testing/rfb_probe.hpp"
#include "input_bridge/input_bridge.hpp"
#include "input_bridge/tests/support/fakes.hpp"

namespace qm::native {
namespace {

SDL_Event key(bool down, SDL_Scancode sc, SDL_Keycode sym, Uint16 mod) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event text(char c) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.text[0] = c;
  return e;
}

// The window's events for typing `typed` (letters, digits, '-' and ' ') on a US layout,
// Shift held around capitals, then Enter.
std::vector<SDL_Event> typing(const std::string& typed) {
  std::vector<SDL_Event> out;
  for (const char c : typed) {
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SDL_Scancode sc = SDL_SCANCODE_SPACE;
    if (lower >= 'a' && lower <= 'z') sc = static_cast<SDL_Scancode>(SDL_SCANCODE_A + (lower - 'a'));
    if (c >= '1' && c <= '9') sc = static_cast<SDL_Scancode>(SDL_SCANCODE_1 + (c - '1'));
    if (c == '0') sc = SDL_SCANCODE_0;
    if (c == '-') sc = SDL_SCANCODE_MINUS;
    const Uint16 mod = upper ? KMOD_LSHIFT : KMOD_NONE;
    if (upper) out.push_back(key(true, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT));
    out.push_back(key(true, sc, static_cast<SDL_Keycode>(lower), mod));
    out.push_back(text(c));
    out.push_back(key(false, sc, static_cast<SDL_Keycode>(lower), mod));
    if (upper) out.push_back(key(false, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_NONE));
  }
  out.push_back(key(true, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_NONE));
  out.push_back(key(false, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_NONE));
  return out;
}

// The words of a log line after its time stamp (runs of letters and digits).
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : line.substr(line.find(' ') + 1) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(std::exchange(word, {}));
    }
  }
  return out;
}

TEST(TypedTextLog, ATraceLevelSessionLogsKeyKindsAndNamedKeysButNoTypedCharacter) {
  const std::string typed = "Secr3t-Pw 7";
  log::set_filter(*log::Filter::parse("trace"));
  log::capture_to_memory(true);

  input::test::FakeToolkit toolkit;
  input::test::FakeWindow window;
  std::optional<std::string> clipboard;
  input::InputBridgeState bridge = input::new_input_bridge(
      toolkit, input::BridgeOptions{}, std::make_unique<input::test::FakeClipboard>(&clipboard));
  for (const SDL_Event& e : typing(typed)) input::translate_window_event(bridge, window, e);
  const input::RawInput in = input::gather_frame_input(bridge, window);

  test::RfbProbe probe;
  SessionViewState view;
  KeyboardFrame frame;
  frame.events = &in.events;
  frame.focused = true;
  (void)keyboard_step(probe.handle(), view, frame);

  const std::vector<std::string> lines = log::captured_lines();
  log::capture_to_memory(false);
  log::set_filter(log::Filter::builtin());

  // The text did go out, character by character.
  std::size_t keys_sent = 0;
  for (const std::string& cmd : probe.take()) keys_sent += cmd.ends_with("down") ? 1 : 0;
  EXPECT_GE(keys_sent, typed.size());

  // Every stage logged the keys, by kind...
  auto any_line = [&](std::string_view needle) {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(any_line("TRACE vorlink: logical Character -> Some(character),  physical -> Some(character)"));
  EXPECT_TRUE(any_line("kbd: Plain-Key (no chord, no Text \u2014 dropped) key=\"character\" pressed=true"));
  EXPECT_TRUE(any_line("kbd: committed text ch=\"<redacted>\" ks=<redacted>"));
  // ...and named keys by name.
  EXPECT_TRUE(any_line("logical Named -> Some(Enter),  physical -> Some(Enter)"));
  EXPECT_TRUE(any_line("kbd: Named key=\"Enter\" pressed=true"));

  // No word of any line is a typed character or the name of a key that typed one.
  std::vector<std::string> forbidden;
  for (const char c : typed) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) continue;
    forbidden.push_back(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c)))));
  }
  for (const char* name : {"Num3", "Num7", "Minus", "Space"}) forbidden.emplace_back(name);
  for (const std::string& line : lines) {
    for (std::string word : words_of(line)) {
      std::string lower = word;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (const std::string& f : forbidden) {
        const bool hit = f.size() == 1 ? lower == f : word == f;
        EXPECT_FALSE(hit) << "\"" << word << "\" in: " << line;
      }
    }
  }
}

}  // namespace
}  // namespace qm::native
