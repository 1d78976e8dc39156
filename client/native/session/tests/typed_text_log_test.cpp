// What the log keeps of typing into the session, from the window's key events through the
// input bridge and the session view's keyboard step (the path a password typed into the
// workspace takes): at every level the same lines whatever was typed, so neither the
// characters nor their number, case or timing can be read from it. The keys the bridge
// does not know are named once, at start-up.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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
// Shift held around capitals, then Enter when asked.
std::vector<SDL_Event> typing(const std::string& typed, bool enter) {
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
  if (enter) {
    out.push_back(key(true, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_NONE));
    out.push_back(key(false, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_NONE));
  }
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

// A window's input bridge over fakes: made when constructed, as the shell makes one.
struct FakeWindowBridge {
  input::test::FakeToolkit toolkit;
  input::test::FakeWindow window;
  std::optional<std::string> clipboard;
  input::InputBridgeState bridge = input::new_input_bridge(
      toolkit, input::BridgeOptions{}, std::make_unique<input::test::FakeClipboard>(&clipboard));

  input::RawInput frame(const std::vector<SDL_Event>& events) {
    for (const SDL_Event& e : events) input::translate_window_event(bridge, window, e);
    return input::gather_frame_input(bridge, window);
  }
};

// The lines (without their time stamps) that typing `typed` and then Enter leaves in a
// log filtered at `level`: a frame for each character, as a typist's keys come, and the
// frame ten seconds after the first that ends the counting interval.
std::vector<std::string> log_of_typing(const std::string& typed, const std::string& level) {
  log::set_filter(*log::Filter::parse(level));
  log::capture_to_memory(true);

  FakeWindowBridge bridge;
  test::RfbProbe probe;
  SessionViewState view;
  std::size_t keys_sent = 0;
  auto frame_at = [&](const std::vector<SDL_Event>& events, double time) {
    const input::RawInput in = bridge.frame(events);
    KeyboardFrame frame;
    frame.events = &in.events;
    frame.focused = true;
    frame.modifiers = in.modifiers;
    frame.time = time;
    (void)keyboard_step(probe.handle(), view, frame);
    for (const std::string& cmd : probe.take()) keys_sent += cmd.ends_with("down") ? 1 : 0;
  };
  for (std::size_t i = 0; i < typed.size(); ++i) {
    frame_at(typing(typed.substr(i, 1), false), static_cast<double>(i) * 0.04);
  }
  frame_at(typing("", true), 9.0);
  frame_at({}, kKeyActivitySeconds);

  std::vector<std::string> lines;
  for (const std::string& l : log::captured_lines()) lines.push_back(l.substr(l.find(' ') + 1));
  log::capture_to_memory(false);
  log::set_filter(log::Filter::builtin());

  // The text did go out, character by character.
  EXPECT_GE(keys_sent, typed.size());
  return lines;
}

// 200 characters of the same kinds as a short secret: small and capital letters,
// digits, a dash and spaces.
std::string long_text() {
  const std::string kinds = "aB3-x Q";
  std::string out;
  for (std::size_t i = 0; out.size() < 200; ++i) out += kinds[(i * 5 + i / 7) % kinds.size()];
  return out;
}

TEST(TypedTextLog, EveryLevelLogsTheSameLinesForAShortAndALongText) {
  const std::string few = "aB3-x Q";
  const std::string many = long_text();
  ASSERT_EQ(many.size(), 200u);
  for (const std::string level : {"trace", "debug", "info", "warn", "error"}) {
    SCOPED_TRACE(level);
    const std::vector<std::string> short_log = log_of_typing(few, level);
    const std::vector<std::string> long_log = log_of_typing(many, level);
    EXPECT_EQ(short_log, long_log);
    // Where info is written, the keys are there as counts by kind.
    const bool counted = level == "trace" || level == "debug" || level == "info";
    EXPECT_EQ(std::count(long_log.begin(), long_log.end(),
                         " INFO quillmarsh: kbd: key activity named=1 chords=0 dropped=0 clipboard=0 text=true"),
              counted ? 1 : 0);
    // Not even at trace does a key the bridge does not know (Shift) get a line as it is
    // pressed.
    for (const std::string& line : long_log) EXPECT_EQ(line.find("Unknown key"), std::string::npos) << line;
    EXPECT_LE(long_log.size(), 3u);
  }
}

// Whether and where capitals were typed leaves no trace either.
TEST(TypedTextLog, TheTraceLogIsTheSameWithAndWithoutShift) {
  EXPECT_EQ(log_of_typing("abcd efgh", "trace"), log_of_typing("abCd EfgH", "trace"));
}

// The keys the bridge does not know are named once each, when the window's bridge is
// made, from the keyboard's layout; pressing them adds nothing.
TEST(TypedTextLog, UnknownKeysAreNamedAtStartUpAndNotAsTheyArePressed) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  log::set_filter(*log::Filter::parse("trace"));
  log::capture_to_memory(true);
  FakeWindowBridge bridge;
  const std::vector<std::string> at_start = log::captured_lines();
  (void)bridge.frame({key(true, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT),
                      key(false, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_NONE),
                      key(true, SDL_SCANCODE_CAPSLOCK, SDLK_CAPSLOCK, KMOD_NONE),
                      key(false, SDL_SCANCODE_CAPSLOCK, SDLK_CAPSLOCK, KMOD_CAPS)});
  const std::vector<std::string> after_keys = log::captured_lines();
  log::capture_to_memory(false);
  log::set_filter(log::Filter::builtin());
  SDL_QuitSubSystem(SDL_INIT_VIDEO);

  // One line per key, in the form "Unknown key: {:?}".
  std::vector<std::string> named;
  for (const std::string& l : at_start) {
    if (l.find("Unknown key") == std::string::npos) continue;
    const std::string::size_type at = l.find(" TRACE vorlink: Unknown key: \"");
    ASSERT_NE(at, std::string::npos) << l;
    const std::string name = l.substr(at + std::string_view(" TRACE vorlink: Unknown key: ").size());
    EXPECT_TRUE(name.ends_with("\"")) << l;
    EXPECT_EQ(std::count(named.begin(), named.end(), name), 0) << "named twice: " << l;
    named.push_back(name);
  }
  for (const char* name : {"\"Left Shift\"", "\"Right Shift\"", "\"CapsLock\"", "\"Left Ctrl\""}) {
    EXPECT_EQ(std::count(named.begin(), named.end(), name), 1) << name << " in " << ::testing::PrintToString(named);
  }
  // Keys of the key set and characters are not named.
  for (const std::string& name : named) {
    for (const char* known : {"\"Return\"", "\"Space\"", "\"A\""}) EXPECT_NE(name, known);
    EXPECT_FALSE(name.starts_with("\"Keypad")) << name;
  }
  EXPECT_EQ(after_keys, at_start);
}

TEST(TypedTextLog, NoWordOfATraceLogIsATypedCharacter) {
  const std::string typed = "Secr3t-Pw 7";
  const std::vector<std::string> lines = log_of_typing(typed, "trace");
  std::vector<std::string> forbidden;
  for (const char c : typed) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) continue;
    forbidden.push_back(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c)))));
  }
  for (const char* name : {"Num3", "Num7", "Minus", "Space"}) forbidden.emplace_back(name);
  for (const std::string& line : lines) {
    for (std::string word : words_of(" " + line)) {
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
