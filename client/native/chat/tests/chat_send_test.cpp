/*
 * Runs the send step against a real channel and checks both ends of it: the payload that reaches
 * the receiver and the entries, typed text and status left in the chat state. Each case starts
 * from a new fixture, so no queue or history carries over. Times are fixed numbers, which makes
 * the message ids predictable.
 */
#include <gtest/gtest.h>

#include "client/native/chat/chat_send.hpp"

namespace qm {
namespace {

std::string text_of(const MuxPayload& p) { return {p.begin(), p.end()}; }

struct Fixture {
  SharedChatState chat;
  // Room for two payloads, so a third send with nothing received finds the queue full.
  std::pair<rt::Sender<MuxPayload>, rt::Receiver<MuxPayload>> q = rt::make_channel<MuxPayload>(2);
  Fixture() { chat.state = new_session_chat_state(); }
  void type(std::string t) { chat.state.typed_text = std::move(t); }
};

TEST(ChatSend, WritesTheExactMessageAndListsIt) {
  Fixture f;
  f.type("  hello \"desk\"\n ");
  send_chat_message(f.chat, f.q.first, 1765929600123);
  auto sent = f.q.second.try_recv();
  ASSERT_TRUE(sent.ok());
  // Compared as a whole string, so the order of the keys and the escaping of the quotes count too.
  EXPECT_EQ(text_of(*sent),
            R"({"type":"chat_message","client_message_id":"native-1765929600123","text":"hello \"desk\"",)"
            R"("to":"support@quillmarsh.example","to_display":"Quillmarsh Support","route":"support",)"
            R"("sender_role":"client","audit_required":true})");
  ASSERT_EQ(f.chat.state.entries.size(), 1u);
  EXPECT_EQ(f.chat.state.entries[0], (ChatEntry{"me", "Quillmarsh Support", "hello \"desk\"", false}));
  EXPECT_TRUE(f.chat.state.typed_text.empty());
  EXPECT_FALSE(f.chat.state.status);
}

TEST(ChatSend, RefusalsKeepTheTypedText) {
  struct Case {
    std::string typed;
    std::string status;
  };
  std::string long_ascii(4001, 'a');
  // The first text mixes one-byte blanks with the three-byte U+3000, so trimming must decode
  // characters to find it empty.
  const std::vector<Case> cases = {
      {" \n\t\u3000 ", "message is empty"},
      {long_ascii, "message is longer than 4000 characters"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.type(c.typed);
    send_chat_message(f.chat, f.q.first, 1);
    EXPECT_EQ(f.chat.state.status, c.status);
    EXPECT_EQ(f.chat.state.typed_text, c.typed);
    EXPECT_FALSE(f.q.second.try_recv().ok());
  }
  // 4000 characters of two bytes each are accepted.
  Fixture f;
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "\xC3\xA9";
  f.type(wide);
  send_chat_message(f.chat, f.q.first, 1);
  EXPECT_TRUE(f.q.second.try_recv().ok());
  EXPECT_FALSE(f.chat.state.status);
}

// The first two sends fill the queue and the third is refused. The 60 bytes compared end just
// after the "text" key, so they take in the id but not the differing texts.
TEST(ChatSend, AFullOrClosedQueueIsReportedAndALaterSendClearsIt) {
  Fixture f;
  f.type("one");
  send_chat_message(f.chat, f.q.first, 5);
  f.type("two");
  send_chat_message(f.chat, f.q.first, 5);
  f.type("three");
  send_chat_message(f.chat, f.q.first, 5);
  EXPECT_EQ(f.chat.state.status, "chat send failed: no available capacity");
  EXPECT_EQ(f.chat.state.typed_text, "three");
  // Same millisecond, same id.
  EXPECT_EQ(text_of(*f.q.second.try_recv()).substr(0, 60), text_of(*f.q.second.try_recv()).substr(0, 60));
  // The two receives made room and "three" is still typed, so it goes out without being typed
  // again. The refused try listed nothing, hence three entries.
  send_chat_message(f.chat, f.q.first, 6);
  EXPECT_FALSE(f.chat.state.status);
  EXPECT_EQ(f.chat.state.entries.size(), 3u);

  f.q.second.close();
  f.type("four");
  send_chat_message(f.chat, f.q.first, 7);
  EXPECT_EQ(f.chat.state.status, "chat send failed: channel closed");
}

TEST(ChatSend, NoValidRecipientSendsNothing) {
  Fixture f;
  f.type("hi");
  // Must lie past the last contact, so that the send returns before it sets any status.
  f.chat.state.selected = 1;
  send_chat_message(f.chat, f.q.first, 1);
  EXPECT_FALSE(f.q.second.try_recv().ok());
  EXPECT_FALSE(f.chat.state.status);
  EXPECT_EQ(f.chat.state.typed_text, "hi");
}

TEST(ChatSend, RoutesAndTheHistoryCap) {
  EXPECT_EQ(chat_route(ChatContactKind::External), "external-policy-controlled");
  EXPECT_EQ(chat_kind_word(ChatContactKind::External), "external");
  EXPECT_EQ(chat_route(ChatContactKind::Internal), "internal");
  ChatState st;
  // Five more than the cap pushes out entries 0 to 4, which leaves "5" as the oldest.
  for (std::size_t i = 0; i < kChatHistoryMax + 5; ++i) append_chat_entry(st, ChatEntry{"w", "me", std::to_string(i), true});
  ASSERT_EQ(st.entries.size(), kChatHistoryMax);
  EXPECT_EQ(st.entries.front().text, "5");
  EXPECT_EQ(st.entries.back().text, std::to_string(kChatHistoryMax + 4));
}

}  // namespace
}  // namespace qm
