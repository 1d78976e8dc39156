#pragma once
// The local print spooler as local printing uses it: the printers and the default one,
// whether a printer prints two-sided, and submitting one copy of a PDF document as a job
// of its own with per-job options. The printer's own settings are never changed, so
// nothing is left altered if the client stops half-way.
//
// Every call blocks on the spooler: call them from the blocking pool or a print thread,
// never from a runtime worker or the GUI thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/core/base/result.hpp"

namespace qm::native {

struct SpoolerPrinter {
  std::string name;  // the spooler's name; addresses the printer
  bool is_default = false;
  friend bool operator==(const SpoolerPrinter&, const SpoolerPrinter&) = default;
};

// A submission the spooler did not take: what kind of refusal, for the user's words, and
// the spooler's own text ("{call} failed with ..."), for the workspace and the log.
struct SpoolerError {
  enum class Kind : std::uint8_t {
    Unreachable,    // the spooler is not running or cannot be reached
    NoSuchPrinter,  // it knows no printer of that name
    NotAccepting,   // the printer is not accepting jobs
    Refused,        // the spooler answered that it will not take this job (busy, a value it does not support, ...)
    Failed,         // the spooler did not take the job for a fault of its own, or stopped answering
  };
  Kind kind = Kind::Failed;
  std::string text;
  friend bool operator==(const SpoolerError&, const SpoolerError&) = default;
};

struct SpoolerJobOptions {
  bool two_sided = false;  // sides: two-sided-long-edge, else one-sided
  std::string media;       // PWG media name, e.g. "iso_a4_210x297mm"
  std::string title;       // the job's name in the queue; a spooler shortens what it cannot hold
  friend bool operator==(const SpoolerJobOptions&, const SpoolerJobOptions&) = default;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // The printers in the spooler's order, or the failure ("{call} failed with ...").
  virtual Result<std::vector<SpoolerPrinter>, std::string> list_printers() = 0;
  // True only when the printer reports two-sided (long edge) support.
  virtual bool duplex_capable(const std::string& printer) = 0;
  // Submits `file` once; the failure carries the spooler's own status text.
  virtual Result<void, SpoolerError> print_file(const std::string& printer, const std::filesystem::path& file,
                                                const SpoolerJobOptions& options) = 0;
};

// The system's spooler (CUPS on Linux), shared by every session.
std::shared_ptr<Spooler> system_spooler();

}  // namespace qm::native
