#include "client/native/chat/chat_window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/native/chat/chat_lines.hpp"
#include "client/native/chat/chat_send.hpp"
#include "client/native/ui/bidi.hpp"
#include "client/native/ui/widgets.hpp"

namespace qm::native {

using namespace ui;

namespace {

void recipient_column(SharedChatState& chat) {
  text("Contacts", strong(kBodySize, kDeep));
  std::vector<ChatContact> contacts;
  {
    std::lock_guard<std::mutex> lock(chat.mutex);
    contacts = chat.state.contacts;
  }
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    const std::string label = contacts[i].display_name + "\n" + std::string(chat_kind_word(contacts[i].kind));
    const std::string id = "##contact" + std::to_string(i);
    std::lock_guard<std::mutex> lock(chat.mutex);
    if (selectable(id.c_str(), label, chat.state.selected == i)) chat.state.selected = i;
  }
  ImGui::Separator();
  wrapped_text("Evolution contacts are imported when available on Linux.", plain(11.0f, kAmber));
}

// The layout of the conversation last drawn. The GUI thread alone draws the chat window,
// and one session's at a time: a new session's chat starts a new layout.
struct ConversationLayout {
  std::weak_ptr<SharedChatState> of;
  ChatLines lines;
};

ConversationLayout& conversation_layout(const std::shared_ptr<SharedChatState>& chat) {
  static ConversationLayout layout;
  if (layout.of.lock() != chat) layout = ConversationLayout{chat, {}};
  return layout;
}

// Only the lines in view are drawn, each one on its own: a history of any length costs a
// frame what a window's height of lines costs.
void conversation_lines(const std::shared_ptr<SharedChatState>& chat) {
  const TextStyle style = plain(12.0f, kInk);
  ImFont* f = font(style.size, style.weight);
  ChatLines& lines = conversation_layout(chat).lines;
  std::lock_guard<std::mutex> lock(chat->mutex);
  const ChatState& state = chat->state;
  lines.update(state, f, ImGui::GetContentRegionAvail().x);
  ImGui::PushFont(f);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(lines.size()), ImGui::GetTextLineHeightWithSpacing());
  std::string text;  // the text of the entry whose lines are being drawn
  std::uint64_t text_of = ~std::uint64_t{0};
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const ChatLine& line = lines[static_cast<std::size_t>(i)];
      if (line.entry != text_of) {
        chat_entry_line(state.entries[static_cast<std::size_t>(line.entry - state.dropped)], text);
        text_of = line.entry;
      }
      // Ordered for reading within its paragraph (the entry's text up to its line feeds).
      const std::string_view whole(text);
      const std::size_t open = line.begin == 0 ? std::string_view::npos : whole.rfind('\n', line.begin - 1);
      const std::size_t from = open == std::string_view::npos ? 0 : open + 1;
      const std::size_t to = std::min(whole.find('\n', line.end), whole.size());
      ui::paragraph_line(whole.substr(from, to - from), whole.substr(line.begin, line.end - line.begin), style);
    }
  }
  ImGui::PopFont();
}

void conversation_column(const std::shared_ptr<SharedChatState>& shared, const PayloadSender& outbound) {
  SharedChatState& chat = *shared;
  std::optional<ChatContact> selected;
  {
    std::lock_guard<std::mutex> lock(chat.mutex);
    if (chat.state.selected < chat.state.contacts.size()) selected = chat.state.contacts[chat.state.selected];
  }
  // Wrapped: a long address would otherwise run past the window's edge and lose its ">".
  // The name and the address each read in their own direction, the brackets around the
  // address where the line puts them.
  if (selected) {
    wrapped_text(isolated(selected->display_name) + " <" + isolated(selected->address) + ">", strong(kBodySize, kDeep));
  }

  // The conversation sticks to its newest line.
  if (ImGui::BeginChild("##chat-lines", ImVec2(0.0f, 230.0f), true)) {
    conversation_lines(shared);
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f || ImGui::IsWindowAppearing()) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();

  bool keyboard_send = false;
  {
    std::lock_guard<std::mutex> lock(chat.mutex);
    std::string& typed = chat.state.typed_text;
    const float rows = 3.0f;
    const ImVec2 size(-1.0f, ImGui::GetTextLineHeight() * rows + ImGui::GetStyle().FramePadding.y * 2.0f);
    text_box("##chat-typed", typed, size);
    want_glyphs(ImGui::GetFont(), typed);
    const bool active = ImGui::IsItemActive();
    if (typed.empty() && !active) {
      const ImVec2 at(ImGui::GetItemRectMin().x + ImGui::GetStyle().FramePadding.x,
                      ImGui::GetItemRectMin().y + ImGui::GetStyle().FramePadding.y);
      ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_TextDisabled), "Type a message");
    }
    // Read from what the widget itself saw in this frame: keys typed faster than frames
    // reach it a frame or more after they arrived, so the frame's raw input may no longer
    // hold the Enter that made the field let go.
    const ImGuiIO& io = ImGui::GetIO();
    keyboard_send = ImGui::IsItemDeactivated() && io.KeyCtrl && ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Enter], false);
    if (chat.state.status) text(*chat.state.status, plain(12.0f, kAmber));
  }
  const bool clicked = plain_button("##chat-send", "Send", kInk);
  if (clicked || keyboard_send) send_chat_message(chat, outbound, chat_clock_ms());
}

}  // namespace

void chat_window(bool chat_granted, const std::optional<ChatLink>& link) {
  if (!chat_granted) {
    text("Chat denied by session policy", plain(kBodySize, kInk));
    return;
  }
  if (!link || !link->chat) {
    text("Chat is connecting", plain(kBodySize, kInk));
    return;
  }
  if (ImGui::BeginChild("##chat-recipients", ImVec2(180.0f, 0.0f))) recipient_column(*link->chat);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
  if (ImGui::BeginChild("##chat-conversation", ImVec2(0.0f, 0.0f))) conversation_column(link->chat, link->outbound);
  ImGui::EndChild();
}

void show_chat_window(bool& open, bool chat_granted, const std::optional<ChatLink>& link) {
  // First shown at the top right, away from the diagnostics window's place.
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x - 24.0f, 60.0f), ImGuiCond_FirstUseEver, ImVec2(1.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(520.0f, 440.0f), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Quillmarsh chat", &open)) chat_window(chat_granted, link);
  ImGui::End();
}

}  // namespace qm::native
