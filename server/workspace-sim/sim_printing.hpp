#pragma once
// The stand-in's side of channel 2, written with Boost.JSON (not the client's codec):
// print jobs sent to the client as a job request and base64 chunks, and the client's
// announce and replies read back from what the multiplex listener recorded.
//
// SimPrintDemo (the demo's --print-demo) sends one job with a small generated PDF to
// each session once it is running, so the user sees the print prompt.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "server/workspace-sim/mux_server.hpp"

namespace qm::sim {

struct SimPrintJob {
  std::string job_id = "sim-job-1";
  std::string printer_id;  // empty: the client's default
  std::string mime_type = "application/pdf";
  std::string title = "Quillmarsh test page";
  std::uint32_t copies = 1;
  bool duplex = false;
  std::string media_size = "iso_a4_210x297mm";
  std::string document;           // the bytes to print
  std::size_t chunk_bytes = 4096;  // decoded bytes per chunk
};

// A one-page PDF with a line of text.
std::string sim_test_pdf(const std::string& line = "Printed from your Quillmarsh workspace");

std::string sim_base64(std::string_view bytes);
std::string sim_job_request_json(const SimPrintJob& job);
// The job's chunks, numbered from 0, the last one marked.
std::vector<std::string> sim_job_chunk_jsons(const SimPrintJob& job);

// Sends the job request and every chunk on channel 2; false without a session.
bool send_print_job(MuxServer& mux, const SimPrintJob& job);

// The client's channel-2 frames so far, read as JSON objects (unreadable ones skipped).
std::vector<boost::json::object> printer_frames_received(const MuxServer& mux);
// Those with the given "op".
std::vector<boost::json::object> printer_frames_received(const MuxServer& mux, std::string_view op);

class SimPrintDemo final : public SimService {
 public:
  explicit SimPrintDemo(MuxServer& mux) : mux_(mux) {}
  ~SimPrintDemo() override { stop(); }
  void start(WorkspaceSim& sim) override;
  void stop() override;

 private:
  MuxServer& mux_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qm::sim
