#pragma once
// The clipboard subsystem's native message set as the relay payload "clipboard_native"
// carries it. The records are the subsystem's (client/core/clipboard/clipboard_msg.hpp);
// the relay reads and writes them in its own format, which its payload table asks for
// (payload::ClipboardNative): the kind and an item's format by name only, where the
// clipboard channel also takes their positions, and every member written back, where the
// channel leaves absent texts out. It checks them with the channel's rules, but with a
// path rule of its own for file entries.

#include "client/core/clipboard/clipboard_msg.hpp"

namespace qm::relay {

// A file entry's name and relative path are acceptable when they cannot reach outside the
// folder they are received into: not blank, not absolute, no drive, no "." or ".."
// component, no control characters, and a name without separators.
bool clipboard_entry_path_ok(const clipboard::ClipboardFileEntry& entry);

// The clipboard channel's checks (clipboard::validate_clipboard_msg) with the path rule
// above: nullptr, or the fixed text of the first rule the message breaks.
const char* validate_carried_clipboard_msg(const clipboard::ClipboardMsg& msg);

}  // namespace qm::relay
