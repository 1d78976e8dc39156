/*
 * Pins down how a set of session abilities is read from JSON, summed up in one line for the user,
 * and written back. Reading goes through the parser of a whole Welcome message, so the faults
 * checked are those a caller of that parser gets. The reading and summary tests walk tables of
 * cases, while the writing test compares one complete text. Expected texts are matched exactly, so
 * a change of wording, key order or label fails here.
 */
#include "client/core/link/abilities.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client/core/link/control_msg.hpp"

namespace qm {
namespace {

// Abilities as they arrive: the "abilities" member of a Welcome.
Result<Abilities, json::Error> read_abilities(std::string_view value) {
  // `value` is spliced in as raw JSON, so a case can hold a wrong type or a duplicate key. An
  // empty one leaves the member out altogether, which must read as the default abilities.
  std::string text = R"({"type":"welcome","geometry":[1,1],"channels":[])";
  if (!value.empty()) text += ",\"abilities\":" + std::string(value);
  text += "}";
  auto msg = parse_control_msg(text);
  if (!msg) return Err{msg.error()};
  return std::get<ControlMsg::Welcome>(*msg).abilities;
}

TEST(Abilities, ReadingRules) {
  Abilities print_only;
  print_only.print = true;
  Abilities print_and_chat = print_only;
  print_and_chat.chat = true;
  Abilities by_position;
  // In the array form position picks the flag: `[true,false,true]` sets the first and third, print
  // and paste-in, and leaves copy-out, the second, off.
  by_position.print = by_position.clipboard_paste_in = true;

  struct Case {
    std::string value;  // empty: no "abilities" member
    Abilities expected;
    // Empty means the read must succeed; otherwise `expected` is not looked at.
    std::string fault;
  };
  // Builds 27 elements, one more than there are flags. The first goes in without a comma, the
  // other 26 with one.
  std::string many = "[";
  for (int i = 0; i < 27; ++i) many += i ? ",false" : "false";
  many += "]";
  // Unknown keys are skipped with their whole value, however nested, and reading goes on: `chat`
  // after `x` still counts. A null is therefore fine under `n` but a fault under `usb`. An array
  // may be short, as `[]` shows, but not too long.
  const Case cases[] = {
      {"", {}, ""},
      {"{}", {}, ""},
      {R"({"print":true})", print_only, ""},
      {R"({"print":true,"Print":false})", print_only, ""},  // not one of the 26 keys: skipped
      {R"({"print":true,"x":{"y":[1,[2,{"z":null}]],"w":"s"},"chat":true,"n":null})", print_and_chat, ""},
      {"[true,false,true]", by_position, ""},
      {"[]", {}, ""},
      {R"({"usb":null})", {}, "invalid type: null, expected a boolean"},
      {R"({"chat":1})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"({"chat":"true"})", {}, "invalid type: string \"true\", expected a boolean"},
      {R"({"chat":[]})", {}, "invalid type: sequence, expected a boolean"},
      {R"({"audio":true,"audio":true})", {}, "duplicate field `audio`"},
      {"null", {}, "invalid type: null, expected struct Abilities"},
      {R"("print")", {}, "invalid type: string \"print\", expected struct Abilities"},
      {"7", {}, "invalid type: integer `7`, expected struct Abilities"},
      {"[true,1]", {}, "invalid type: integer `1`, expected a boolean"},
      {many, {}, "invalid length 27, expected 26 elements in sequence"},
  };
  for (const Case& c : cases) {
    auto got = read_abilities(c.value);
    if (c.fault.empty()) {
      // The streamed `got.error()` is evaluated only when the assertion fails, so a good result is
      // never asked for its error.
      ASSERT_TRUE(got) << c.value << ": " << got.error().text();
      EXPECT_EQ(*got, c.expected) << c.value;
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which a successful result does
      // not have.
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().text(), c.fault) << c.value;
    }
  }
}

TEST(Abilities, SummaryListsLabelledFlagsInOrder) {
  // Takes pointers to members and sets each named flag on a default value; the rest keep their
  // defaults.
  auto with = [](auto... flags) {
    Abilities a;
    ((a.*flags = true), ...);
    return a;
  };
  using A = Abilities;
  struct Case {
    Abilities a;
    std::string_view summary;
  };
  // Both clipboard flags together give the single word `clipboard`, one alone gives `paste-in` or
  // `copy-out`. Thirteen flags have no label, so a session with only those still reads as
  // view-only, and with all 26 set they add nothing to the line.
  const Case cases[] = {
      {{}, "allowed: view-only session"},
      {with(&A::print, &A::clipboard_copy_out, &A::clipboard_paste_in, &A::file_upload), "allowed: print, clipboard, upload"},
      {with(&A::clipboard_copy_out, &A::clipboard_paste_in), "allowed: clipboard"},
      {with(&A::clipboard_paste_in), "allowed: paste-in"},
      {with(&A::clipboard_copy_out), "allowed: copy-out"},
      {with(&A::multi_monitor, &A::session_transfer, &A::sso_session, &A::wake_on_lan, &A::endpoint_reboot,
            &A::reconnect_session, &A::custom_branding, &A::session_suspend_resume, &A::published_app_launch,
            &A::local_folder_sharing, &A::desktop_sharing_admin, &A::session_profile_metadata,
            &A::client_download_metadata),
       "allowed: view-only session"},
      {with(&A::print, &A::clipboard_copy_out, &A::clipboard_paste_in, &A::file_download, &A::file_upload, &A::usb,
            &A::scanner, &A::audio, &A::chat, &A::recording, &A::remote_shell, &A::remote_shell_elevated,
            &A::multi_monitor, &A::session_transfer, &A::collaboration, &A::sso_session, &A::wake_on_lan,
            &A::endpoint_reboot, &A::reconnect_session, &A::custom_branding, &A::session_suspend_resume,
            &A::published_app_launch, &A::local_folder_sharing, &A::desktop_sharing_admin,
            &A::session_profile_metadata, &A::client_download_metadata),
       "allowed: print, clipboard, download, upload, usb, scanner, audio, chat, recording, remote shell, elevated "
       "shell, collaboration"},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed_summary(c.a), c.summary);
}

// False flags are written too. With `chat` alone set, the ninth key must be the one that reads
// true, so a value written under the wrong key shows up.
TEST(Abilities, WritingGivesAll26KeysInWireOrder) {
  Abilities a;
  a.chat = true;
  EXPECT_EQ(json::to_text(a),
            R"({"print":false,"clipboard_copy_out":false,"clipboard_paste_in":false,"file_download":false,)"
            R"("file_upload":false,"usb":false,"scanner":false,"audio":false,"chat":true,"recording":false,)"
            R"("remote_shell":false,"remote_shell_elevated":false,"multi_monitor":false,"session_transfer":false,)"
            R"("collaboration":false,"sso_session":false,"wake_on_lan":false,"endpoint_reboot":false,)"
            R"("reconnect_session":false,"custom_branding":false,"session_suspend_resume":false,)"
            R"("published_app_launch":false,"local_folder_sharing":false,"desktop_sharing_admin":false,)"
            R"("session_profile_metadata":false,"client_download_metadata":false})");
}

}  // namespace
}  // namespace qm
