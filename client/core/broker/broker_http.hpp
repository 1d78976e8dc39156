#pragma once
// The HTTP exchange under every broker call: libcurl's multi interface, driven by one
// thread of its own, with the completion handed back to the caller's Asio executor.
//
// Why a curl thread instead of socket callbacks on the runtime's io_context: the runtime
// has exactly two workers, and curl_multi_perform does TLS handshakes and decompression
// inline; on its own thread that work can never hold up a worker, while the workers only
// see a posted completion. One thread serves every broker client of the process, so the
// connection cache is shared and idle connections cost no thread of their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qm::broker {

inline constexpr std::string_view kUserAgent = "quillmarsh-client/1.0.2";
inline constexpr std::chrono::milliseconds kTotalTimeout{10'000};
// Answers larger than these are not read to their end, and fail with a text that says they
// were too large; no broker answer comes near. A header line over libcurl's own limit
// (100 KiB) fails the same way.
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

struct HttpRequest {
  std::string method;                     // "GET" or "POST"
  std::string url;                        // absolute http or https URL
  std::optional<std::string> json_body;   // sent with Content-Type application/json
  std::optional<std::string> bearer;      // sent as "Authorization: Bearer ..."
  bool empty_post = false;                // a POST without body or Content-Type
};

struct HttpResponse {
  long status = 0;           // 0 when no answer arrived (the send failed)
  std::string body;          // what was read of the body
  bool body_complete = false;
  std::string failure;       // error_chain_text of the failure, empty when none

  bool sent() const { return status != 0; }
};

// Checks that a URL may carry credentials: https anywhere, http only to a loopback host.
// Returns the chain text of the refusal, or nothing when the URL is acceptable.
std::optional<std::string> refuse_insecure_url(const std::string& url);

namespace detail {

using Completion = std::function<void(HttpResponse)>;

// The process-wide curl thread. Ids come from `next_transfer_id`; the completion runs on
// the curl thread, exactly once, unless the transfer was cancelled first.
std::uint64_t next_transfer_id();
void start_transfer(std::uint64_t id, HttpRequest request, Completion done);
void cancel_transfer(std::uint64_t id);

// Bookkeeping shared between an io_context and the transfers started for it, so that a
// context that goes away (runtime shutdown) drops their handlers instead of receiving
// completions after it is gone.
class PendingOps {
 public:
  struct Op {
    virtual ~Op() = default;
    virtual void complete(boost::system::error_code ec, HttpResponse r) = 0;  // posts the handler
  };
  static std::shared_ptr<PendingOps> for_context(boost::asio::execution_context& ctx);

  void add(std::uint64_t id, std::shared_ptr<Op> op);
  // Takes the op out (nullptr when already taken) and completes it under the lock, so a
  // concurrent shutdown cannot slip in between.
  bool finish(std::uint64_t id, boost::system::error_code ec, HttpResponse r);
  void shutdown();

 private:
  std::mutex mutex_;
  bool shut_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<Op>> ops_;
};

template <typename Handler>
class HandlerOp final : public PendingOps::Op {
 public:
  HandlerOp(Handler h, boost::asio::any_io_executor fallback)
      : handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_, fallback),
                                  boost::asio::execution::outstanding_work.tracked)) {}
  void complete(boost::system::error_code ec, HttpResponse r) override {
    auto ex = work_;
    boost::asio::post(ex, [h = std::move(handler_), ec, r = std::move(r)]() mutable { std::move(h)(ec, std::move(r)); });
  }

 private:
  Handler handler_;
  boost::asio::any_io_executor work_;
};

}  // namespace detail

// One exchange with completion token (use_awaitable, deferred, a callback, ...). The
// completion signature is void(error_code, HttpResponse): transport failures are in the
// response; the error code is set only when the exchange was cancelled through the
// handler's cancellation slot (operation_aborted), which also stops the transfer.
template <typename Executor, typename Token>
auto async_http(Executor ex, HttpRequest request, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, HttpResponse)>(
      [ex](auto handler, HttpRequest req) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        boost::asio::any_io_executor fallback(ex);
        auto& ctx = boost::asio::query(boost::asio::get_associated_executor(handler, fallback),
                                       boost::asio::execution::context);
        auto pending = detail::PendingOps::for_context(ctx);
        auto op = std::make_shared<detail::HandlerOp<H>>(std::move(handler), fallback);
        std::weak_ptr<detail::PendingOps> weak = pending;
        const std::uint64_t id = detail::next_transfer_id();
        pending->add(id, op);
        detail::start_transfer(id, std::move(req), [weak, id](HttpResponse r) {
          if (auto p = weak.lock()) p->finish(id, {}, std::move(r));
        });
        if (slot.is_connected()) {
          slot.assign([weak, id](boost::asio::cancellation_type) {
            detail::cancel_transfer(id);
            if (auto p = weak.lock()) p->finish(id, boost::asio::error::operation_aborted, HttpResponse{});
          });
        }
      },
      token, std::move(request));
}

}  // namespace qm::broker
