#include "client/native/ui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "client/core/base/stand_ins.hpp"
#include "client/core/base/utf8.hpp"
#include "client/native/ui/bidi.hpp"
#include "client/native/ui/next_frame.hpp"

namespace qm::native::ui {

namespace {

// A palette colour at the current style alpha, which BeginDisabled() lowers.
ImU32 faded(ImU32 col) { return ImGui::GetColorU32(col); }

void draw_outline(ImDrawList* dl, ImVec2 min, ImVec2 max, bool hovered, bool active, float rounding) {
  ImU32 col = faded(active ? kDeep : hovered ? kAccent : kLine);
  float w = active ? kOutlineActive : hovered ? kOutlineHovered : kOutlineInactive;
  float h = w * 0.5f;
  dl->AddRect(ImVec2(min.x + h, min.y + h), ImVec2(max.x - h, max.y - h), col, rounding, 0, w);
}

// Slants the vertices drawn since `first_vertex` about the text's baseline.
void slant(ImDrawList* dl, int first_vertex, float baseline) {
  for (int i = first_vertex; i < dl->VtxBuffer.Size; ++i) {
    ImDrawVert& v = dl->VtxBuffer[i];
    v.pos.x += (baseline - v.pos.y) * 0.2f;
  }
}

// `t` as the toolkit takes it, characters past its 16 bits as their stand-ins (then in
// `storage`, which `t` may point into).
std::string_view toolkit_form(std::string_view t, std::string& storage) {
  if (stand_ins::none_needed(t)) return t;
  storage = stand_ins::to_toolkit(t);
  return storage;
}

// The paragraphs of `t` (at line feeds), each broken into lines `width` wide in `f` and
// put in reading order, joined by line feeds again.
std::string wrapped_in_reading_order(ImFont* f, std::string_view t, float width) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(t.find('\n', start), t.size());
    const std::string_view paragraph = t.substr(start, end - start);
    const std::vector<std::string_view> lines = wrapped_lines(f, paragraph, width);
    if (needs_reordering(paragraph)) {
      const std::vector<std::string> shown = visual_lines(paragraph, lines);
      for (std::size_t i = 0; i < shown.size(); ++i) out.append(i ? "\n" : "").append(shown[i]);
    } else {
      for (std::size_t i = 0; i < lines.size(); ++i) out.append(i ? "\n" : "").append(lines[i]);
    }
    if (end == t.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// What drawing `t` in `f` puts on screen: its glyphs asked for, and its lines in reading
// order where it holds right-to-left text (then in `storage`).
std::string_view as_shown(ImFont* f, std::string_view t, std::string& storage) {
  std::string marked;
  t = visible_controls(t, marked);
  want_glyphs(f, t);
  if (needs_reordering(t)) {
    storage = visual_order(t);
  } else if (t.data() == marked.data()) {
    storage = std::move(marked);
  } else {
    return toolkit_form(t, storage);
  }
  return toolkit_form(storage, storage);
}

// ImGui's TextUnformatted in the current font, the text in reading order. A text that
// wraps is broken into lines first, as the toolkit would break it, and each line ordered
// within its paragraph: reading order is a line's, not a paragraph's.
void unformatted(std::string_view t) {
  std::string marked;
  t = visible_controls(t, marked);
  ImFont* f = ImGui::GetFont();
  want_glyphs(f, t);
  std::string storage;
  if (!needs_reordering(t)) {
    t = toolkit_form(t, storage);
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    return;
  }
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float wrap_pos = window->DC.TextWrapPos;
  storage = wrap_pos >= 0.0f ? wrapped_in_reading_order(f, t, ImGui::CalcWrapWidthForPos(window->DC.CursorPos, wrap_pos))
                             : visual_order(t);
  const std::string_view shown = toolkit_form(storage, storage);
  ImGui::PushTextWrapPos(-1.0f);  // broken already
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopTextWrapPos();
}

// ImGui's text of `t` in `style`, put in reading order first unless `ordered` says it is
// in it already.
void styled(std::string_view t, const TextStyle& style, bool ordered) {
  ImGui::PushFont(font(style.size, style.weight));
  ImGui::PushStyleColor(ImGuiCol_Text, style.color);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  int first = dl->VtxBuffer.Size;
  ImVec2 pos = ImGui::GetCursorScreenPos();
  if (ordered) {
    want_glyphs(ImGui::GetFont(), t);
    std::string storage;
    t = toolkit_form(t, storage);
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
  } else {
    unformatted(t);
  }
  if (style.italic) slant(dl, first, pos.y + ImGui::GetFont()->Ascent);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The size of a text as it is drawn (in reading order already) in `f` at its own size.
ImVec2 drawn_size(ImFont* f, std::string_view shown) {
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
}

}  // namespace

void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

std::string_view drawable(std::string_view t) {
  // Characters are never fewer than bytes: only a long text needs counting.
  return t.size() <= kMaxDrawnChars ? t : utf8::first_chars(t, kMaxDrawnChars);
}

ImVec2 text_size(std::string_view t, const TextStyle& style) {
  ImFont* f = font(style.size, style.weight);
  std::string storage;
  return drawn_size(f, as_shown(f, t, storage));
}

ImVec2 label_size(std::string_view t) {
  std::string storage;
  const std::string_view shown = as_shown(ImGui::GetFont(), drawable(t), storage);
  return ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
}

std::string elide_to_width(ImFont* f, float size, std::string_view t, float max_width) {
  // Measured and cut in logical order: what is left is ordered when it is drawn.
  want_glyphs(f, t);
  std::string storage;
  const std::string_view shown = toolkit_form(t, storage);
  const char* begin = shown.data();
  const char* end = begin + shown.size();
  if (f->CalcTextSizeA(size, FLT_MAX, 0.0f, begin, end).x <= max_width) return std::string(t);
  static constexpr const char* kEllipsis = "...";
  const float room = max_width - f->CalcTextSizeA(size, FLT_MAX, 0.0f, kEllipsis).x;
  if (room <= 0.0f) return {};
  const char* fits = begin;
  f->CalcTextSizeA(size, room, 0.0f, begin, end, &fits);
  // As many characters of `t` as fit: a character past the stand-ins left is U+FFFD here.
  const std::size_t kept = utf8::count(std::string_view(begin, static_cast<std::size_t>(fits - begin)));
  return std::string(utf8::first_chars(t, kept)) + kEllipsis;
}

std::string elide_to_width(std::string_view t, const TextStyle& style, float max_width) {
  ImFont* f = font(style.size, style.weight);
  return elide_to_width(f, f->FontSize, t, max_width);
}

void text(std::string_view t, const TextStyle& style) { styled(drawable(t), style, false); }

void paragraph_line(std::string_view paragraph, std::string_view line, const TextStyle& style) {
  line = drawable(line);
  if (!needs_reordering(line)) {
    styled(line, style, true);
    return;
  }
  const std::string_view one[] = {line};
  styled(visual_lines(paragraph, one).front(), style, true);
}

void draw_text(ImDrawList* list, ImFont* f, ImVec2 pos, ImU32 color, std::string_view t) {
  std::string storage;
  t = as_shown(f, drawable(t), storage);
  list->AddText(f, f->FontSize, pos, color, t.data(), t.data() + t.size());
}

void wrapped_text(std::string_view t, const TextStyle& style) {
  ImGui::PushTextWrapPos(0.0f);
  text(t, style);
  ImGui::PopTextWrapPos();
}

void hover_tooltip(std::string_view t) {
  if (!ImGui::IsItemHovered()) return;
  t = drawable(t);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
  unformatted(t);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

bool selectable(const char* id, std::string_view label, bool selected) {
  std::string storage;
  label = as_shown(ImGui::GetFont(), drawable(label), storage);
  const char* begin = label.data();
  const char* end = begin + label.size();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::CalcTextSize(begin, end);
  // Laid out as wide as the label, highlighted across the row.
  const bool clicked = ImGui::Selectable(id, selected, ImGuiSelectableFlags_SpanAvailWidth, size);
  ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), begin, end);
  return clicked;
}

void combo_preview(std::string_view shown) {
  if (!ImGui::BeginComboPreview()) return;
  unformatted(drawable(shown));
  ImGui::EndComboPreview();
}

void progress_bar(float fraction, ImVec2 size, std::string_view overlay) {
  ImGui::ProgressBar(fraction, size, "");
  if (overlay.empty()) return;
  std::string storage;
  overlay = as_shown(ImGui::GetFont(), drawable(overlay), storage);
  const ImGuiStyle& style = ImGui::GetStyle();
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  min.x += style.FrameBorderSize;
  min.y += style.FrameBorderSize;
  max.x -= style.FrameBorderSize;
  max.y -= style.FrameBorderSize;
  const char* begin = overlay.data();
  const char* end = begin + overlay.size();
  const ImVec2 ts = ImGui::CalcTextSize(begin, end);
  const float fill_end = min.x + (max.x - min.x) * std::clamp(fraction, 0.0f, 1.0f);
  const float last_x = std::max(min.x, max.x - ts.x - style.ItemInnerSpacing.x);
  const float x = std::clamp(fill_end + style.ItemSpacing.x, min.x, last_x);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(min, max, true);
  dl->AddText(ImVec2(x, min.y + (max.y - min.y - ts.y) * 0.5f), ImGui::GetColorU32(ImGuiCol_Text), begin, end);
  dl->PopClipRect();
}

Column begin_column(float width) {
  float avail = ImGui::GetContentRegionAvail().x;
  float left = std::max(0.0f, (avail - width) * 0.5f);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + left);
  Column c{ImGui::GetCursorPosX(), width};
  ImGui::BeginGroup();
  return c;
}

void end_column() { ImGui::EndGroup(); }

void center_next(const Column& c, float item_width) {
  ImGui::SetCursorPosX(c.x + std::max(0.0f, (c.width - item_width) * 0.5f));
}

namespace {

// `t`, as the toolkit takes it, broken into lines as wrapped_lines() breaks it.
std::vector<std::string_view> wrapped_toolkit_lines(ImFont* f, std::string_view t, float width) {
  std::vector<std::string_view> lines;
  const char* const end = t.data() + t.size();
  const char* para = t.data();
  while (true) {
    const char* found = static_cast<const char*>(std::memchr(para, '\n', static_cast<std::size_t>(end - para)));
    const char* para_end = found != nullptr ? found : end;
    if (para == para_end) lines.emplace_back(para, 0);
    for (const char* p = para; p < para_end;) {
      const char* cut = f->CalcWordWrapPositionA(1.0f, p, para_end, width);
      // Not even one character fits: it takes the line alone.
      if (cut <= p) cut = p + utf8::decode(std::string_view(p, static_cast<std::size_t>(para_end - p))).size;
      lines.emplace_back(p, static_cast<std::size_t>(cut - p));
      p = cut;
      while (p < para_end && (*p == ' ' || *p == '\t')) ++p;
    }
    if (found == nullptr) break;
    para = found + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string_view> wrapped_lines(ImFont* f, std::string_view t, float width) {
  want_glyphs(f, t);
  std::string storage;
  const std::string_view shown = toolkit_form(t, storage);
  if (shown.data() == t.data()) return wrapped_toolkit_lines(f, t, width);
  // Measured as drawn, with the stand-ins' glyphs; the lines are then cut from `t` at the
  // same characters (the two texts differ only in the bytes of those replaced).
  std::vector<std::size_t> at(shown.size() + 1, 0);  // t's offset of each character of shown
  for (std::size_t i = 0, j = 0; i < shown.size();) {
    const std::size_t a = utf8::decode(shown.substr(i)).size, b = utf8::decode(t.substr(j)).size;
    i += a;
    j += b;
    at[i] = j;
  }
  std::vector<std::string_view> lines = wrapped_toolkit_lines(f, shown, width);
  for (std::string_view& l : lines) {
    const auto begin = static_cast<std::size_t>(l.data() - shown.data());
    l = t.substr(at[begin], at[begin + l.size()] - at[begin]);
  }
  return lines;
}

void centered_text(const Column& c, std::string_view t, const TextStyle& style) {
  ImFont* f = font(style.size, style.weight);
  std::string marked;
  t = visible_controls(drawable(t), marked);
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(t.find('\n', start), t.size());
    const std::string_view paragraph = t.substr(start, end - start);
    for (std::string_view line : wrapped_lines(f, paragraph, c.width)) {
      center_next(c, text_size(line, style).x);
      paragraph_line(paragraph, line, style);
    }
    if (end == t.size()) break;
    start = end + 1;
  }
}

bool filled_button(const char* id, std::string_view label, const TextStyle& style, ImVec2 min_size, ImU32 fill) {
  ImFont* f = font(style.size, style.weight);
  std::string storage;
  label = as_shown(f, drawable(label), storage);
  ImVec2 ts = drawn_size(f, label);
  ImVec2 size(std::max(min_size.x, ts.x + 8.0f), std::max(min_size.y, ts.y + 2.0f));
  bool clicked = ImGui::InvisibleButton(id, size);
  bool hovered = ImGui::IsItemHovered();
  bool active = ImGui::IsItemActive();
  ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float rounding = ImGui::GetStyle().FrameRounding;
  dl->AddRectFilled(min, max, faded(fill), rounding);
  draw_outline(dl, min, max, hovered, active, rounding);
  dl->AddText(f, f->FontSize, ImVec2(std::floor(min.x + (size.x - ts.x) * 0.5f), std::floor(min.y + (size.y - ts.y) * 0.5f)),
              faded(style.color), label.data(), label.data() + label.size());
  return clicked;
}

ImVec2 plain_button_size(std::string_view label) {
  ImVec2 ts = text_size(label, TextStyle{});
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  return ImVec2(ts.x + pad.x * 2.0f, std::max(18.0f, ts.y + pad.y * 2.0f));
}

bool plain_button(const char* id, std::string_view label, ImU32 color) {
  return filled_button(id, label, TextStyle{kBodySize, Weight::Regular, color, false}, plain_button_size(label), kTint);
}

namespace {

// One edit of a field's own text: `removed` gave way to `inserted` at byte `at`.
struct Change {
  std::size_t at = 0;
  std::string removed, inserted;
};

// The change that made `was` into `now`: what lies between the bytes they start and end alike.
Change change_between(std::string_view was, std::string_view now) {
  std::size_t before = 0;
  while (before < std::min(was.size(), now.size()) && was[before] == now[before]) ++before;
  std::size_t after = 0;
  while (after < std::min(was.size(), now.size()) - before &&
         was[was.size() - 1 - after] == now[now.size() - 1 - after]) {
    ++after;
  }
  return {before, std::string(was.substr(before, was.size() - before - after)),
          std::string(now.substr(before, now.size() - before - after))};
}

// A field's own undo and redo, over its own text: the toolkit's record holds its stand-ins,
// which may stand for other characters by the time it is used, or U+FFFD.
struct History {
  static constexpr std::size_t kSteps = 100;
  std::vector<Change> undo, redo;

  void edited(std::string_view was, std::string_view now) {
    undo.push_back(change_between(was, now));
    if (undo.size() > kSteps) undo.erase(undo.begin());
    redo.clear();
  }
  // `text` with the last change in `from` taken back (pushed onto `to`), and where the caret
  // goes: after what came back, as the toolkit's own undo puts it.
  struct Back {
    std::string text;
    std::size_t caret = 0;
  };
  static std::optional<Back> take_back(std::vector<Change>& from, std::vector<Change>& to, std::string_view text) {
    if (from.empty()) return std::nullopt;
    Change c = std::move(from.back());
    from.pop_back();
    if (c.at + c.inserted.size() > text.size() || text.substr(c.at, c.inserted.size()) != c.inserted) {
      from.clear();  // not this text's history
      to.clear();
      return std::nullopt;
    }
    Back back{std::string(text.substr(0, c.at)).append(c.removed).append(text.substr(c.at + c.inserted.size())),
              c.at + c.removed.size()};
    std::swap(c.removed, c.inserted);
    to.push_back(std::move(c));
    return back;
  }
};

// The field that has the keyboard, and its text as the toolkit holds it: from the frame it
// takes the keyboard the toolkit edits its own copy, not `value`, and that copy may hold
// U+FFFD where the stand-ins ran out then. `initial` is what it took, which Escape restores.
struct Editing {
  ImGuiID id = 0;
  stand_ins::Projection now, initial;
  History history;
};

Editing& editing() {
  static Editing e;  // GUI thread only
  return e;
}

// The toolkit's copy of a field's text, and what an undo or redo puts in its place in this
// frame (with the caret's byte there).
struct Buffer {
  std::string text;
  const std::string* replacement = nullptr;
  std::size_t caret = 0;
};

int buffer_callback(ImGuiInputTextCallbackData* data) {
  auto* b = static_cast<Buffer*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    b->text.resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = b->text.data();
  } else if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways && b->replacement != nullptr) {
    const std::string& r = *b->replacement;
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, r.data(), r.data() + r.size());
    data->CursorPos = data->SelectionStart = data->SelectionEnd = static_cast<int>(std::min(b->caret, r.size()));
    b->replacement = nullptr;
  }
  return 0;
}

// Characters [from, to) of `p`, as bytes of its own text and of its toolkit form.
struct Span {
  std::size_t text_from = 0, text_to = 0, toolkit_from = 0, toolkit_to = 0;
};

Span span_of(const stand_ins::Projection& p, std::size_t from, std::size_t to) {
  const std::string_view text = p.text(), toolkit = p.toolkit();
  Span s;
  std::size_t t = 0, k = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == from) s = {t, t, k, k};
    if (i == to || t >= text.size() || k >= toolkit.size()) break;
    t += utf8::decode(text.substr(t)).size;
    k += utf8::decode(toolkit.substr(k)).size;
  }
  s.text_to = t;
  s.toolkit_to = k;
  return s;
}

// The byte of `p`'s toolkit form where the character at byte `at` of its own text is (the
// next one, inside a character).
std::size_t toolkit_byte(const stand_ins::Projection& p, std::size_t at) {
  const std::string_view text = p.text(), toolkit = p.toolkit();
  std::size_t t = 0, k = 0;
  while (t < at && t < text.size() && k < toolkit.size()) {
    t += utf8::decode(text.substr(t)).size;
    k += utf8::decode(toolkit.substr(k)).size;
  }
  return k;
}

}  // namespace

bool kept_text_input(const char* id, std::string& value, ImVec2 size, ImGuiInputTextFlags flags) {
  const ImGuiID item = ImGui::GetID(id);
  Editing& e = editing();
  ImGuiInputTextState* const state = ImGui::GetActiveID() == item ? ImGui::GetInputTextState(item) : nullptr;
  const bool held = state != nullptr && e.id == item;
  stand_ins::Projection shown;
  if (held) {
    e.now.hold();
    e.initial.hold();
  } else {
    shown = stand_ins::Projection(value);
  }
  const stand_ins::Projection& before = held ? e.now : shown;
  const int length = held ? state->CurLenW : 0;
  const bool counted_alike = held && static_cast<std::size_t>(length) == utf8::count(before.toolkit());
  // Undo, redo, cut and copy are the field's own, over its own text (the toolkit's undo is
  // off): what comes back or is copied is what the user had.
  const ImGuiIO& io = ImGui::GetIO();
  auto pressed = [&](ImGuiKey_ key) { return ImGui::IsKeyPressed(io.KeyMap[key]); };
  const bool ctrl_only = io.KeyCtrl && !io.KeyShift && !io.KeyAlt && !io.KeySuper;
  const bool ctrl_shift = io.KeyCtrl && io.KeyShift && !io.KeyAlt && !io.KeySuper;
  const bool shift_only = io.KeyShift && !io.KeyCtrl && !io.KeyAlt && !io.KeySuper;
  const bool undo = held && ctrl_only && pressed(ImGuiKey_Z);
  const bool redo = held && ((ctrl_only && pressed(ImGuiKey_Y)) || (ctrl_shift && pressed(ImGuiKey_Z)));
  std::optional<History::Back> back;
  if (undo) back = History::take_back(e.history.undo, e.history.redo, before.text());
  if (redo) back = History::take_back(e.history.redo, e.history.undo, before.text());
  std::optional<stand_ins::Projection> restored;
  Buffer buffer{before.toolkit()};
  if (back) {
    restored = stand_ins::Projection(back->text);
    buffer.replacement = &restored->toolkit();
    buffer.caret = toolkit_byte(*restored, back->caret);
    // The toolkit grows its wide copy by the bytes a callback adds, not by characters.
    state->TextW.resize(std::max(state->TextW.Size, static_cast<int>(restored->toolkit().size()) + 1));
  }
  const bool copy = (ctrl_only && (pressed(ImGuiKey_C) || pressed(ImGuiKey_X) || pressed(ImGuiKey_Insert))) ||
                    (shift_only && pressed(ImGuiKey_Delete));
  if (counted_alike && copy && !(flags & ImGuiInputTextFlags_Password)) {
    // The toolkit copies the selection, or the whole text where none is selected.
    const int start = state->Stb.select_start, end = state->Stb.select_end;
    const auto from = static_cast<std::size_t>(start != end ? std::min(start, end) : 0);
    const auto to = static_cast<std::size_t>(start != end ? std::max(start, end) : length);
    const Span s = span_of(before, from, to);
    stand_ins::copying(std::string_view(before.text()).substr(s.text_from, s.text_to - s.text_from),
                       std::string_view(before.toolkit()).substr(s.toolkit_from, s.toolkit_to - s.toolkit_from));
  }
  // What this frame's edit can touch, as the toolkit tells: typed text replaces the
  // selection, then at most one key acts at the caret (where it leaves it). Two characters
  // alike to the toolkit (two U+FFFD) stay told apart.
  stand_ins::Unedited kept;
  const bool typed = io.InputQueueCharacters.Size > 0;
  if (counted_alike && !back) {
    const int from = std::min(state->Stb.select_start, state->Stb.select_end);
    const int to = std::max(state->Stb.select_start, state->Stb.select_end);
    kept.before = static_cast<std::size_t>(from == to ? state->Stb.cursor : from);
    kept.after = static_cast<std::size_t>(length - (from == to ? state->Stb.cursor : to));
  }
  const bool escape = ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Escape], false);
  // Drawn with the glyphs of what the stand-ins stand for now.
  if (!(flags & ImGuiInputTextFlags_Password)) want_glyphs(ImGui::GetFont(), value);
  std::string& edited = buffer.text;
  ImGui::InputTextEx(id, nullptr, edited.data(), static_cast<int>(edited.capacity() + 1), size,
                     flags | ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_CallbackResize |
                         ImGuiInputTextFlags_CallbackAlways,
                     &buffer_callback, &buffer);
  if (copy) stand_ins::copying({}, {});
  edited.resize(std::char_traits<char>::length(edited.c_str()));  // in case the length changed without a resize call
  const bool active = ImGui::GetActiveID() == item;
  if (restored && edited == restored->toolkit()) {
    const bool changed = value != restored->text();
    value = restored->text();
    if (active) e.now = std::move(*restored);
    return changed;
  }
  if (edited == before.toolkit()) {
    if (active && !held) {
      // Back to the same field with the text it had: its history goes on, as the toolkit's does.
      History history;
      if (e.id == item && e.now.text() == value) history = std::move(e.history);
      e = Editing{item, shown, shown, std::move(history)};
    }
    return false;
  }
  if (held && !typed && kept.before != std::string_view::npos) {
    if (const ImGuiInputTextState* after = ImGui::GetInputTextState(item)) {
      const auto length_now = static_cast<std::size_t>(std::max(0, after->CurLenW));
      const std::size_t caret = std::min(static_cast<std::size_t>(std::max(0, after->Stb.cursor)), length_now);
      kept.before = std::min(kept.before, caret);
      kept.after = std::min(kept.after, length_now - caret);
    }
  }
  stand_ins::Projection now =
      held && escape && edited == e.initial.toolkit() ? e.initial : before.edited(edited, kept);
  const bool changed = now.text() != before.text();
  if (held && changed) e.history.edited(before.text(), now.text());
  value = now.text();
  if (active) {
    if (held) {
      e.now = std::move(now);
    } else {
      e = Editing{item, std::move(now), std::move(shown)};
    }
  }
  return true;
}

namespace {

// What a field shows over its own text, which is then kept invisible: its value in reading
// order, unless it has the caret (it shows the order typed, where the caret moves through
// it) or the order typed reads as well (empty then). Decided before the field sees this
// frame's input, so that the frame in which it gains or loses the caret draws one text or
// the other, never both.
std::string reading_order_over(const char* id, const std::string& value) {
  std::string shown;
  if (ImGui::GetActiveID() == ImGui::GetID(id)) return shown;
  std::string marked;
  const std::string_view v = visible_controls(drawable(value), marked);
  if (needs_reordering(v)) {
    shown = visual_order(v);
    want_glyphs(ImGui::GetFont(), shown);  // the joined letters, which the typed text lacks
  }
  return shown;
}

// `shown` drawn where the field's own text starts, clipped as the field clips its text.
void draw_over(ImDrawList* dl, ImVec2 at, const ImVec4& clip, const std::string& shown) {
  std::string storage;
  const std::string_view drawn = toolkit_form(shown, storage);
  dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, ImGui::GetColorU32(ImGuiCol_Text), drawn.data(),
              drawn.data() + drawn.size(), 0.0f, &clip);
}

}  // namespace

bool text_field(const char* id, std::string& value, float width, bool masked) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::SetNextItemWidth(width);
  const ImGuiInputTextFlags flags = masked ? ImGuiInputTextFlags_Password : 0;
  const std::string shown = masked ? std::string() : reading_order_over(id, value);
  if (!shown.empty()) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
  bool changed = kept_text_input(id, value, ImVec2(0.0f, 0.0f), flags);
  if (!shown.empty()) {
    ImGui::PopStyleColor();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    draw_over(ImGui::GetWindowDrawList(), ImVec2(min.x + pad.x, min.y + pad.y), ImVec4(min.x, min.y, max.x, max.y),
              shown);
  }
  ImGui::PopStyleVar(2);
  bool active = ImGui::IsItemActive();
  bool hovered = ImGui::IsItemHovered();
  draw_outline(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), hovered, active,
               ImGui::GetStyle().FrameRounding);
  return changed;
}

bool text_box(const char* id, std::string& value, ImVec2 size) {
  const std::string shown = reading_order_over(id, value);
  if (!shown.empty()) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
  const ImGuiID item = ImGui::GetID(id);
  ImGuiWindow* const parent = ImGui::GetCurrentWindow();
  bool changed = kept_text_input(id, value, size, ImGuiInputTextFlags_Multiline);
  if (shown.empty()) return changed;
  ImGui::PopStyleColor();
  // The box scrolls its text in a child window of its own, drawn after (over) anything
  // this window draws: the text goes into the child's list, where the box put its own.
  // Each paragraph is a line of its own there (the box does not wrap), and visual_order
  // orders each one by itself.
  for (ImGuiWindow* child : parent->DC.ChildWindows) {
    if (child->ChildId != item || !child->Active) continue;
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    const ImVec2 at(child->DC.CursorStartPos.x + pad.x, child->DC.CursorStartPos.y + pad.y);
    const ImRect clip = child->InnerClipRect;
    child->DrawList->PushClipRect(clip.Min, clip.Max);  // the child has ended: its list's clip is no longer its own
    draw_over(child->DrawList, at, ImVec4(clip.Min.x, clip.Min.y, clip.Max.x, clip.Max.y), shown);
    child->DrawList->PopClipRect();
  }
  return changed;
}

bool link(const char* id, std::string_view label, const TextStyle& style) {
  ImFont* f = font(style.size, style.weight);
  std::string storage;
  label = as_shown(f, drawable(label), storage);
  ImVec2 ts = drawn_size(f, label);
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton(id, ts);
  bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(f, f->FontSize, pos, faded(style.color), label.data(), label.data() + label.size());
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    float y = std::floor(pos.y + ts.y) - 0.5f;
    dl->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + ts.x, y), faded(style.color), 1.0f);
  }
  return clicked;
}

void spinner(float size, ImU32 color) {
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float radius = size * 0.5f - 1.5f;
  ImVec2 center(pos.x + size * 0.5f, pos.y + size * 0.5f);
  float t = static_cast<float>(ImGui::GetTime());
  float start = t * 2.0f * IM_PI;
  dl->PathArcTo(center, radius, start, start + IM_PI * 4.0f / 3.0f, 20);
  dl->PathStroke(faded(color), 0, 3.0f);
  // It turns by itself: the next position a frame later.
  request_frame_after(kFramePeriod);
}

}  // namespace qm::native::ui
