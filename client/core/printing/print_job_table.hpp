#pragma once
// The remote print jobs of one session while their documents arrive in base64 chunks.
// The printer task owns one table: it registers a job per job-request, feeds it every
// job-chunk, and discards a job whose chunk was refused. Every check of a chunk (order,
// base64, size cap) runs before anything is appended, so a refused chunk leaves none of
// its bytes behind.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "client/core/printing/print_error.hpp"
#include "client/core/printing/printer_frame.hpp"

namespace qm {

struct PrintJobEntry {
  std::string printer_id;
  std::string title;
  std::string mime_type;
  PrintOptions options;
  std::vector<std::uint8_t> data;
  std::uint32_t next_seq = 0;
};

// The job whose last chunk was accepted, moved out of the table.
struct CompletedPrintJob {
  std::string printer_id;
  PrintOptions options;
  std::string mime_type;
  std::string title;
  std::vector<std::uint8_t> data;
};

inline constexpr std::uint64_t kMaxPrintJobBytes = 104'857'600;  // 100 MiB

struct PrintJobTable {
  std::map<std::string, PrintJobEntry> jobs;
  std::uint64_t max_job_bytes = kMaxPrintJobBytes;
};

struct ChunkPending {};  // accepted; more chunks to come

using AppendResult = std::variant<ChunkPending, CompletedPrintJob, PrintError>;

// Replaces a job with the same id: its bytes are dropped and the next chunk must be 0.
void register_print_job(PrintJobTable& table, const std::string& job_id, const std::string& printer_id,
                        const std::string& mime_type, const std::string& title, const PrintOptions& options);
AppendResult append_print_chunk(PrintJobTable& table, const std::string& job_id, std::uint32_t seq,
                                std::string_view data_b64, bool last);
void discard_print_job(PrintJobTable& table, const std::string& job_id);

}  // namespace qm
