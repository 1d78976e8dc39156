#pragma once
// The content of the print prompt for the head job: where it came from, the printer,
// copies, two-sided and paper choices (edited in place, under the board's lock the frame
// holds), the Print and Cancel buttons and the job's status line. Buttons only raise the
// two flags; the frame acts on them after drawing.

#include "client/core/printing/print_board.hpp"

namespace qm::native {

struct PrinterPanelOutput {
  bool print_requested = false;
  bool cancel_requested = false;
};

// The printer choice's text: the name, with " (default)" for the default printer.
std::string printer_label(const LocalPrinter& printer);

PrinterPanelOutput printer_panel(PendingPrintJob& job);

}  // namespace qm::native
