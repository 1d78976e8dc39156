#pragma once
// What happens when the X server goes away under the client (killed, crashed, its
// connection dropped). Xlib's own handler calls exit() from whichever thread noticed
// first, often the clipboard's service thread with its own connection; exit() then runs
// the static destructors, one of which joins that very thread, and the process ends in a
// panic ("Resource deadlock avoided") while other threads still draw and decode. The
// client cannot go on without its display, so the handler installed here logs one line
// and ends the process at once, with kDisplayLostExitCode and without destructors.

namespace qm::platform {

inline constexpr int kDisplayLostExitCode = 1;

// Installs the handler for every X connection of the process (Xlib keeps one handler for
// all of them). Safe to call more than once and from any thread.
void install_display_loss_exit();

}  // namespace qm::platform
