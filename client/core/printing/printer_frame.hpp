#pragma once
// The channel-2 printer message as the session link carries it: a JSON object tagged by
// "op" with one of six kinds. The link parses each received payload and encodes each
// frame to send; what a frame means is the printer task's business.
//
// This form keeps the whole object as read; the printing code gives the kinds their
// typed fields and content checks behind the same two functions.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/core/base/json_value.hpp"
#include "client/core/base/result.hpp"

namespace qm {

enum class PrinterOp : std::uint8_t { Announce, JobRequest, JobChunk, JobAccepted, JobDone, JobError };

struct PrinterFrame {
  PrinterOp op = PrinterOp::Announce;
  json::Document body;  // the whole object, "op" included
};

// Display texts: "printer parse: {}" (not JSON, or no object) and "printer rejected: {}"
// (an object the checks refuse).
struct PrinterFrameError {
  enum class Kind : std::uint8_t { Parse, Rejected };
  Kind kind = Kind::Parse;
  std::string detail;
  std::string text() const;
};

Result<PrinterFrame, PrinterFrameError> parse_printer_frame(std::span<const std::uint8_t> payload);
Result<std::vector<std::uint8_t>, PrinterFrameError> encode_printer_frame(const PrinterFrame& frame);

}  // namespace qm
