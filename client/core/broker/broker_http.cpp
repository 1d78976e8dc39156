/*
 * Runs HTTP exchanges on one detached thread that drives a curl multi handle. start_transfer and
 * cancel_transfer only queue a command and wake that thread; it checks the URL, drives the
 * transfer and calls the completion with a response or a failure text. A transfer's id ties its
 * start to its cancel. PendingOps keeps the operations waiting in one execution context, also by
 * id, so a result that comes after the operation was finished or the context shut down finds
 * nothing to complete.
 */
#include "client/core/broker/broker_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "client/core/base/env.hpp"
#include "client/core/base/error.hpp"
#include "client/core/base/log.hpp"
#include "client/core/broker/broker_error.hpp"
#include "client/core/tls/trust_anchors.hpp"

namespace qm::broker {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool is_loopback_host(std::string host) {
  host = ascii_lower(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "localhost.") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6, kLoop, 16) == 0;
  }
  return false;
}

std::string sending_error_head(const std::string& url) { return "error sending request for url (" + url + ")"; }

}  // namespace

// Returns nothing when the URL may be used, otherwise the failure text for the response.
std::optional<std::string> refuse_insecure_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return error_chain_text({sending_error_head(url), "out of memory"});
  // With no flags curl does not guess a scheme, so "host/path" fails here instead of being taken
  // for some default.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return error_chain_text({sending_error_head(url), "builder error", curl_url_strerror(rc)});
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  // Both parts are copied before curl_free releases the strings that curl allocated.
  std::string s = scheme ? ascii_lower(scheme) : std::string();
  std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return std::nullopt;
  if (s == "http" && is_loopback_host(h)) return std::nullopt;
  return error_chain_text({sending_error_head(url), "builder error",
                           "refusing to send credentials over " + s + ": the broker URL must use https (plain http only to a loopback host)"});
}

namespace detail {
namespace {

// Everything one exchange needs while curl works on it. Curl holds raw pointers to this object,
// its error buffer and its request body, so it must stay at one address; that is why it is passed
// around in a unique_ptr. The easy handle must have left the multi handle before this is
// destroyed.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  std::string body;
  bool body_too_large = false;
  std::size_t header_bytes = 0;  // of the answer being read (a redirect starts afresh)
  bool headers_done = false;     // the blank line that ends them came
  bool headers_too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  Completion done;

  ~Transfer() {
    // The easy handle goes first because it still refers to the header list.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Checked before appending, so the stored body stays within the limit; a body of exactly
  // kMaxBodyBytes is accepted.
  if (t->body.size() + len > kMaxBodyBytes) {
    t->body_too_large = true;
    return 0;  // makes curl fail the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

// Called once per whole header line, the status line first and the blank line last.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->header_bytes = 0;
    t->headers_done = false;
  }
  t->header_bytes += line.size();
  if (t->header_bytes > kMaxHeaderBytes) {
    t->headers_too_large = true;
    return 0;  // makes curl fail the transfer
  }
  // Lets finish tell an overlong header line from memory running out later, while the body is
  // read.
  if (line == "\r\n" || line == "\n") t->headers_done = true;
  return line.size();
}

// Curl calls this for a new TLS context before the handshake, so the anchors are in place when the
// peer's certificate is checked.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
  tls::install_anchors(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// A multi handle may not be used from several threads at once, so after construction only the curl
// thread works with it. Other threads are limited to the two queues under mutex_ and to
// curl_multi_wakeup, which curl allows from any thread.
class CurlThread {
 public:
  CurlThread() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 16L);
    // Started last, when multi_ is ready. The thread is never joined and keeps using `this`, so
    // the object must not be destroyed.
    std::thread([this] { run(); }).detach();
  }

  void start(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starts_.push_back(std::move(t));
    }
    // A wakeup sent while the thread is not polling makes its next poll return at once, so the
    // command does not wait out the poll timeout.
    curl_multi_wakeup(multi_);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      take_commands();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // finish removes the handle, which invalidates msg; both values are therefore passed by
        // copy.
        finish(msg->easy_handle, msg->data.result);
      }
      // Returns early on socket activity, a curl timer or a wakeup; one second is only the longest
      // wait.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Swapping the queues out keeps the lock short and lets completions run without it. Starts are
  // handled before cancels, so a start and its cancel taken in the same round meet in live_.
  void take_commands() {
    std::deque<std::unique_ptr<Transfer>> starts;
    std::vector<std::uint64_t> cancels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starts.swap(starts_);
      cancels.swap(cancels_);
    }
    for (auto& t : starts) begin(std::move(t));
    for (auto id : cancels) {
      auto it = live_.find(id);
      if (it == live_.end()) {
        // Kept so that begin drops a start that arrives after its cancel, instead of sending a
        // request whose result is unwanted.
        cancelled_early_.push_back(id);
        continue;
      }
      // Must come before the erase, which destroys the transfer and cleans up its easy handle.
      curl_multi_remove_handle(multi_, it->second->easy);
      live_.erase(it);  // the completion is dropped with the transfer
    }
  }

  // Takes ownership: on each early return the transfer is destroyed here. Failures go through the
  // completion like any other result, whereas a transfer cancelled early ends without a call.
  void begin(std::unique_ptr<Transfer> t) {
    for (auto it = cancelled_early_.begin(); it != cancelled_early_.end(); ++it) {
      if (*it == t->id) {
        cancelled_early_.erase(it);
        return;
      }
    }
    if (auto refusal = refuse_insecure_url(t->request.url)) {
      HttpResponse r;
      r.failure = *refusal;
      t->done(std::move(r));
      return;
    }
    CURL* e = curl_easy_init();
    if (e == nullptr) {
      HttpResponse r;
      r.failure = error_chain_text({sending_error_head(t->request.url), "out of memory"});
      t->done(std::move(r));
      return;
    }
    t->easy = e;
    const HttpRequest& rq = t->request;
    // Curl copies string options, so temporaries will do, as for the user agent below; the POST
    // body and the error buffer are the exceptions.
    curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // Bounds the whole exchange, from connecting to the last body byte and including redirects.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kTotalTimeout.count()));
    // HTTP/2 is offered over TLS only; plain http to loopback uses HTTP/1.1.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Redirects are followed, but only to https, so credentials never move to plain http.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Only the built-in anchors: no CA file or folder of the machine is loaded.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    // curl would otherwise cache the first store it saw and put it back on later contexts.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (rq.url.rfind("http:", 0) == 0 || rq.url.rfind("HTTP:", 0) == 0) {
      // Plain http is allowed only to loopback; a proxy would carry it off the machine.
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // finish gets the transfer back from the easy handle through this pointer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());

    curl_slist* h = nullptr;
    h = curl_slist_append(h, "Expect:");  // no 100-continue round trip
    if (rq.json_body) h = curl_slist_append(h, "Content-Type: application/json");
    if (rq.bearer) h = curl_slist_append(h, ("Authorization: Bearer " + *rq.bearer).c_str());
    t->headers = h;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);

    if (rq.method == "POST") {
      // curl keeps the pointer: the body lives in the transfer's own request copy.
      const char* data = rq.json_body ? rq.json_body->c_str() : "";
      const std::size_t size = rq.json_body ? rq.json_body->size() : 0;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // The explicit size keeps curl from measuring the body with strlen, which would stop at a
      // NUL byte.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      // Without a body this is an empty string, not null: a null pointer would make curl ask its
      // read callback for the data.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
      if (!rq.json_body) {
        // A POST without a body sends no Content-Type at all.
        t->headers = curl_slist_append(t->headers, "Content-Type:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
      }
    } else if (rq.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    }
    std::uint64_t id = t->id;
    Transfer* raw = t.get();
    // Adding does not complete anything yet; run calls curl_multi_perform only after begin
    // returns, so the live_ entry exists before finish looks for it.
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      HttpResponse r;
      r.failure = error_chain_text({sending_error_head(rq.url), "could not start the transfer"});
      raw->done(std::move(r));
      return;
    }
    live_.emplace(id, std::move(t));
  }

  // Each handle in multi_ has its entry in live_, since a cancel removes both, so the lookup
  // succeeds. The transfer moves into a local and is destroyed on return; until then the easy
  // handle can still be asked for the status and errno.
  void finish(CURL* e, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
    curl_multi_remove_handle(multi_, e);
    auto it = live_.find(raw->id);
    std::unique_ptr<Transfer> t = std::move(it->second);
    live_.erase(it);

    HttpResponse r;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // A redirect that could not be followed is no answer of the broker.
    bool answered = status != 0 && !(code != CURLE_OK && status >= 300 && status < 400);
    r.status = answered ? status : 0;
    r.body = std::move(t->body);
    r.body_complete = code == CURLE_OK;
    // libcurl reports a header line over its own limit as out of memory.
    const bool headers_too_large =
        t->headers_too_large || (code == CURLE_OUT_OF_MEMORY && !t->headers_done && !t->body_too_large);
    // Named for what it is, not by libcurl's write error or "Out of memory".
    if (code != CURLE_OK && (headers_too_large || t->body_too_large)) {
      r.failure = error_chain_text({"answer from url (" + t->request.url + ") too large",
                                    headers_too_large ? "headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes"
                                                      : "body larger than " + std::to_string(kMaxBodyBytes) + " bytes"});
    } else if (code != CURLE_OK) {
      std::vector<std::string> chain;
      chain.push_back(answered ? "error reading response body from url (" + t->request.url + ")"
                               : sending_error_head(t->request.url));
      chain.emplace_back(curl_easy_strerror(code));
      std::string detail = t->errbuf;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      // Curl's buffer may only repeat the general text for the code, which would then appear twice
      // in the chain.
      if (!detail.empty() && detail != chain.back()) chain.push_back(detail);
      long os_errno = 0;
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) chain.push_back(IoError::from_errno(static_cast<int>(os_errno)).message());
      r.failure = error_chain_text(chain);
    }
    // Runs on the curl thread, so a completion that blocks would hold up the other transfers too.
    t->done(std::move(r));
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> starts_;
  std::vector<std::uint64_t> cancels_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> live_;  // curl thread only
  std::vector<std::uint64_t> cancelled_early_;                         // curl thread only
};

// The first start or cancel creates the thread; initialization of a function-local static is
// thread-safe, so callers racing here still get the same object.
CurlThread& curl_thread() {
  // Never destroyed: the thread may still be polling while the process exits.
  static CurlThread* const thread = new CurlThread();
  return *thread;
}

std::atomic<std::uint64_t> g_next_id{1};

// Ties a PendingOps to the life of an execution context, which calls shutdown when it is being
// destroyed. The shared pointer lets code that still holds the operations outlive the service.
class PendingOpsService final : public boost::asio::execution_context::service {
 public:
  using key_type = PendingOpsService;
  static inline boost::asio::execution_context::id id;
  explicit PendingOpsService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), ops(std::make_shared<PendingOps>()) {}
  void shutdown() override { ops->shutdown(); }
  std::shared_ptr<PendingOps> ops;
};

}  // namespace

// The id is handed out separately from the start, so a caller can register its operation under it
// before a result can arrive.
std::uint64_t next_transfer_id() { return g_next_id.fetch_add(1); }

void start_transfer(std::uint64_t id, HttpRequest request, Completion done) {
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->request = std::move(request);
  t->done = std::move(done);
  curl_thread().start(std::move(t));
}

// Only queues the request: a transfer that finishes before the curl thread takes it still calls
// its completion.
void cancel_transfer(std::uint64_t id) { curl_thread().cancel(id); }

std::shared_ptr<PendingOps> PendingOps::for_context(boost::asio::execution_context& ctx) {
  return boost::asio::use_service<PendingOpsService>(ctx).ops;
}

void PendingOps::add(std::uint64_t id, std::shared_ptr<Op> op) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_) return;  // the handler is dropped with `op`
  ops_.emplace(id, std::move(op));
}

// Removes the operation under the lock, so when a result and a cancellation race, one completes it
// and the other gets false. complete runs with mutex_ held and must not call back into this
// object, which would deadlock.
bool PendingOps::finish(std::uint64_t id, boost::system::error_code ec, HttpResponse r) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_) return false;
  auto it = ops_.find(id);
  if (it == ops_.end()) return false;
  std::shared_ptr<Op> op = std::move(it->second);
  ops_.erase(it);
  op->complete(ec, std::move(r));
  return true;
}

// The operations are moved out and released after the lock is dropped, since destroying a handler
// may run code that calls back here. shut_ is set in the same locked step, so a later add stores
// nothing and a later finish returns false.
void PendingOps::shutdown() {
  std::unordered_map<std::uint64_t, std::shared_ptr<Op>> ops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
    ops.swap(ops_);
  }
  for (auto& [id, op] : ops) cancel_transfer(id);
  ops.clear();  // destroys the handlers without calling them
}

}  // namespace detail
}  // namespace qm::broker
