/*
 * Turns one paste request into uploads plus a single message that names them. The clipboard's
 * paths become candidates, are staged together and weighed against the transfer budget, and then
 * their uploads are started one by one. A refusal by staging or by the budget ends the request
 * before any upload starts, while a refused upload drops just its own file. The sequence counter
 * belongs to the caller and has to persist between calls, since the offer's id is built from it.
 */
#include "client/native/clipboard/file_offer.hpp"

#include <sys/stat.h>

#include "client/core/base/log.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/clipboard/clipboard_msg.hpp"

namespace qm::native {

namespace {

constexpr std::string_view kTarget = "quillmarsh";

// Through the board's own append, which keeps the list bounded however often the user pastes.
void audit(const UploadContext& ctx, std::string line) {
  // A context without a board gets no audit line, and the offer goes on regardless.
  if (ctx.board) push_audit_line(*ctx.board, std::move(line));
}

}  // namespace

clipboard::ClipboardFileCandidate clipboard_file_candidate(const std::string& path) {
  clipboard::ClipboardFileCandidate c;
  // Trailing slashes are cut first, so "/tmp/a//" yields "a" and not an empty name. The loop stops
  // at one character, which leaves a lone "/" in place.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // One U+FFFD for each byte that begins no character.
  if (last != "." && last != ".." && last != "/") c.name = utf8::lossy(last, utf8::Broken::Byte);
  struct stat st {};
  // The name is already set here, so a path whose metadata can't be read still returns with its
  // name, but not marked readable.
  if (lstat(path.c_str(), &st) != 0) return c;
  c.readable = true;
  c.size = static_cast<std::uint64_t>(st.st_size);
  c.is_symlink = S_ISLNK(st.st_mode);
  c.is_dir = S_ISDIR(st.st_mode);
  c.is_file = !c.is_symlink && !c.is_dir;
  return c;
}

void offer_clipboard_files(const UploadContext& ctx, std::uint64_t& offer_sequence, platform::Clipboard* clipboard,
                           const ClipboardUploadHooks& hooks, const rt::Sender<MuxPayload>& outbound) {
  std::vector<std::string> paths;
  if (clipboard != nullptr) {
    // A failed read leaves the list empty and so ends like a missing clipboard or one without
    // files.
    if (auto list = clipboard->read_file_list(); list.ok()) paths = std::move(*list);
  }
  if (paths.empty()) {
    audit(ctx, "clipboard-file: paste requested, no files on clipboard");
    return;
  }
  std::vector<clipboard::ClipboardFileCandidate> candidates;
  candidates.reserve(paths.size());
  for (const auto& p : paths) candidates.push_back(clipboard_file_candidate(p));

  auto staged = clipboard::stage_clipboard_files(candidates, clipboard::kOfferFileCap, clipboard::kOfferTotalCap);
  if (!staged.ok()) {
    const std::string_view reason = clipboard::stage_error_text(staged.error());
    log::info(kTarget, "clipboard: file paste rejected", {{"reason", reason}, {"count", paths.size()}});
    audit(ctx, "clipboard-file: REJECT " + std::string(reason) + " (" + std::to_string(paths.size()) + " entr" +
                   (paths.size() == 1 ? "y" : "ies") + ")");
    return;
  }
  auto entries = std::move(staged).value();

  const std::size_t live = hooks.live_transfers ? hooks.live_transfers(ctx) : 0;
  // The batch fits whole or not at all: with a cap of 4, 3 live and 2 wanted make 5 and nothing
  // starts, while 2 and 2 go through.
  if (live + entries.size() > clipboard::kMaxLiveTransfers) {
    log::info(kTarget, "clipboard: file paste deferred (transfer budget full)",
              {{"live", live}, {"want", entries.size()}, {"cap", clipboard::kMaxLiveTransfers}});
    audit(ctx, "clipboard-file: BUSY live=" + std::to_string(live) + " want=" + std::to_string(entries.size()) +
                   " cap=" + std::to_string(clipboard::kMaxLiveTransfers));
    return;
  }

  // Entry i must describe path i, so nothing may be erased or reordered until the loop is done.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Result<std::string, std::string> started =
        hooks.start_upload ? hooks.start_upload(ctx, paths[i]) : Err{std::string("file upload is not available")};
    if (!started.ok()) {
      log::info(kTarget, "clipboard: file upload not started", {{"reason", started.error()}});
      audit(ctx, "clipboard-file: skip 1 (" + started.error() + ")");
      continue;
    }
    entries[i].transfer_id = std::move(*started);
  }
  std::erase_if(entries, [](const clipboard::ClipboardFileEntry& e) { return !e.transfer_id.has_value(); });
  if (entries.empty()) return;

  // Counted up only once an upload has started, so a paste that starts none uses no number.
  ++offer_sequence;
  // Taken before the entries are moved into the message, as the audit line below still needs the
  // count.
  const std::size_t started = entries.size();
  clipboard::ClipboardMsg msg{
      clipboard::ClipFormatList{"clipfiles-" + std::to_string(offer_sequence), offer_sequence, std::move(entries)}};
  if (clipboard::validate_clipboard_msg(msg) == nullptr) {
    const std::string text = clipboard::write_clipboard_msg(msg);
    (void)outbound.try_send(MuxPayload(text.begin(), text.end()));
  }
  audit(ctx, "clipboard-file: OFFER started=" + std::to_string(started));
}

}  // namespace qm::native
