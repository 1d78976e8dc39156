#include "client/native/platform/clipboard_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "client/core/base/env.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/clipboard/file_stage.hpp"
#include "client/core/clipboard/png_codec.hpp"
#include "client/native/platform/x_display_loss.hpp"

// After our own headers: Xlib's macros (None, Bool, Status) would rewrite their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace qm::platform {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// How long an owner may take to answer, and how long an INCR transfer may stall.
constexpr auto kReplyTimeout = std::chrono::milliseconds(1500);
// The owner's refusal of a target: the one failure after which another target is worth asking for.
constexpr std::string_view kNoSuchContent = "the clipboard holds no such content";
constexpr auto kIncrStall = std::chrono::seconds(5);
constexpr auto kServeStall = std::chrono::seconds(10);

std::mutex g_error_mutex;
std::vector<Display*> g_our_displays;
XErrorHandler g_previous_handler = nullptr;

// Requests to windows that vanished meanwhile (a requestor that quit) give X errors; on
// our own connections they are expected and ignored, others go to the earlier handler.
int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_error_mutex);
    for (Display* ours : g_our_displays) {
      if (ours == d) return 0;
    }
  }
  return g_previous_handler != nullptr ? g_previous_handler(d, e) : 0;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(len > 1 && cp <= 0xFF ? static_cast<char>(cp) : '?');
    i += len;
  }
  return out;
}

// Content we offer, kept alive by whoever holds `owner`.
struct Offered {
  std::shared_ptr<const void> owner;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};
Offered offered(const SharedText& t) { return {t, reinterpret_cast<const unsigned char*>(t->data()), t->size()}; }
Offered offered(const std::shared_ptr<const Bytes>& b) { return {b, b->data(), b->size()}; }

// Bytes from 0x80 on: what a Latin-1 text grows by in UTF-8.
std::size_t count_high(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; }));
}

// What a read got.
struct Answer {
  Atom type = 0;
  std::string data;        // what was kept of the content
  std::size_t whole = 0;   // bytes of the whole content
  std::size_t high = 0;    // of them, bytes from 0x80 on
  SharedText text;         // instead of `data`: our own text, as it is
};

}  // namespace

struct LinuxClipboard::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  Limits limits;
  int wake_r = -1, wake_w = -1;
  bool has_xfixes = false;
  int xfixes_event_base = 0;
  std::atomic<std::uint64_t> changes{1};
  std::mutex listener_mutex;
  std::function<void()> listener;  // told of every change, under listener_mutex
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex request_mutex;  // one caller at a time

  // Jobs for the service thread.
  std::mutex jobs_mutex;
  std::vector<std::function<void()>> jobs;

  struct Atoms {
    Atom clipboard, targets, utf8, text, incr, png, uri_list, plain_utf8, plain, property, timestamp, atom_pair;
  } a{};

  // ---- state of the service thread only ----
  struct Owned {
    SharedText text;  // offered under the UTF-8 targets, and as STRING converted per request
    std::shared_ptr<const Bytes> png;
    std::shared_ptr<const Bytes> uri_list;
  };
  std::optional<Owned> owned;

  struct PendingRead {
    Atom target = 0;
    // Content over this is refused; with `cut`, it is read to its end and its first
    // `limit` bytes kept.
    std::size_t limit = 0;
    bool cut = false;
    Clock::time_point deadline;
    bool incr = false;
    Answer answer;
    std::promise<Result<Answer, ReadFailure>> done;
  };
  std::optional<PendingRead> reading;
  // The change count at which an INCR transfer was refused as over the limit. Its owner
  // keeps waiting for us to take the rest and answers nobody meanwhile, so it is not asked
  // again until the clipboard changes.
  std::optional<std::uint64_t> refused_incr_at;

  struct Outgoing {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    Offered data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  std::list<Outgoing> outgoing;
  std::size_t chunk = 0;

  ~Impl() {
    if (thread.joinable()) {
      stopping = true;
      wake();
      thread.join();
    }
    if (dpy != nullptr) {
      {
        std::lock_guard lock(g_error_mutex);
        std::erase(g_our_displays, dpy);
      }
      XDestroyWindow(dpy, win);
      XCloseDisplay(dpy);
    }
    if (wake_r >= 0) close(wake_r);
    if (wake_w >= 0) close(wake_w);
  }

  void wake() const {
    const char b = 1;
    (void)!write(wake_w, &b, 1);
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(jobs_mutex);
      jobs.push_back(std::move(job));
    }
    wake();
  }

  // ---- reading ----

  void finish_read(Result<Answer, ReadFailure> r) {
    reading->done.set_value(std::move(r));
    reading.reset();
  }

  static bool text_target(Atom target, const Atoms& a) {
    return target == a.utf8 || target == a.text || target == a.plain_utf8;
  }

  // What we offer under `target`. STRING is made from the text when it is asked for: few
  // programs ask for it, and a copy kept beside the text would double what it costs.
  std::optional<Offered> own_content(Atom target) const {
    if (!owned) return std::nullopt;
    if (text_target(target, a) && owned->text) return offered(owned->text);
    if ((target == XA_STRING || target == a.plain) && owned->text) return offered(share_text(utf8_to_latin1(*owned->text)));
    if (target == a.png && owned->png) return offered(owned->png);
    if (target == a.uri_list && owned->uri_list) return offered(owned->uri_list);
    return std::nullopt;
  }

  void start_read(PendingRead r) {
    const Window owner = XGetSelectionOwner(dpy, a.clipboard);
    if (owner == None) {
      r.done.set_value(Err{std::string("the clipboard is empty")});
      return;
    }
    if (owner != win && has_xfixes && refused_incr_at == changes.load()) {
      r.done.set_value(Err{std::string("the clipboard owner is still sending content over the limit")});
      return;
    }
    if (owner == win) {
      // Our own content: no round trip through the server, and our own text not copied.
      Answer own;
      own.type = r.target;
      if (text_target(r.target, a) && owned && owned->text) {
        own.text = owned->text;
        own.whole = owned->text->size();
        r.done.set_value(std::move(own));
        return;
      }
      auto d = own_content(r.target);
      if (!d) {
        r.done.set_value(Err{std::string(kNoSuchContent)});
      } else if (d->size > r.limit && !r.cut) {
        r.done.set_value(Err{"clipboard content of " + std::to_string(d->size) + " bytes is over the limit"});
      } else {
        const auto* bytes = reinterpret_cast<const char*>(d->data);
        own.data.assign(bytes, std::min(d->size, r.limit));
        own.whole = d->size;
        own.high = count_high(std::string_view(bytes, d->size));
        r.done.set_value(std::move(own));
      }
      return;
    }
    XDeleteProperty(dpy, win, a.property);
    XConvertSelection(dpy, a.clipboard, r.target, a.property, win, CurrentTime);
    XFlush(dpy);
    r.deadline = Clock::now() + kReplyTimeout;
    reading = std::move(r);
  }

  // Reads our property into the read under way and deletes it (which asks an INCR owner for
  // its next chunk): its bytes up to what the read keeps, the rest only counted. `size` is
  // what the property held. An INCR announcement, and content the read would refuse, are
  // left in place unread for the caller. False when the property could not be read.
  bool take_property(Atom& type, int& format, std::size_t& size) {
    unsigned long nitems = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, win, a.property, 0, 0, False, AnyPropertyType, &type, &format, &nitems, &after, &data) !=
        Success) {
      return false;
    }
    if (data != nullptr) XFree(data);
    size = after;
    if (type == a.incr) return true;
    Answer& got = reading->answer;
    if (!reading->cut && (size > reading->limit || size > reading->limit - got.data.size())) return true;  // caller refuses
    // In pieces: a text far larger than is kept never has to be held whole.
    constexpr long kPieceUnits = 1L << 18;  // 1 MiB of 8-bit data
    for (long offset = 0;;) {
      if (XGetWindowProperty(dpy, win, a.property, offset, kPieceUnits, False, AnyPropertyType, &type, &format, &nitems,
                             &after, &data) != Success) {
        return false;
      }
      if (data != nullptr) {
        if (format == 8) {
          const std::string_view piece(reinterpret_cast<const char*>(data), nitems);
          const std::size_t room = reading->limit - std::min(reading->limit, got.data.size());
          got.data.append(piece.substr(0, room));
          got.whole += piece.size();
          got.high += count_high(piece);
        }
        XFree(data);
      }
      if (format != 8 || after == 0 || nitems == 0) break;
      offset += static_cast<long>(nitems / 4);
    }
    XDeleteProperty(dpy, win, a.property);
    return true;
  }

  void on_selection_notify(const XSelectionEvent& ev) {
    if (!reading || reading->incr || ev.requestor != win || ev.selection != a.clipboard) return;
    if (ev.property == None) return finish_read(Err{std::string(kNoSuchContent)});
    Atom type = 0;
    int format = 0;
    std::size_t size = 0;
    if (!take_property(type, format, size)) return finish_read(Err{ReadFailure("the clipboard answer is unreadable", false)});
    if (type == a.incr) {
      // The owner announces a lower bound of the size: refuse at once when it is over.
      unsigned long nitems = 0, after = 0;
      unsigned char* p = nullptr;
      std::size_t announced = 0;
      if (XGetWindowProperty(dpy, win, a.property, 0, 1, False, a.incr, &type, &format, &nitems, &after, &p) == Success &&
          p != nullptr) {
        if (format == 32 && nitems == 1) announced = static_cast<std::size_t>(*reinterpret_cast<unsigned long*>(p));
        XFree(p);
      }
      XDeleteProperty(dpy, win, a.property);  // starts the transfer
      XFlush(dpy);
      if (announced > reading->limit && !reading->cut) {
        refused_incr_at = changes.load();
        return finish_read(Err{"clipboard content of " + std::to_string(announced) + " bytes is over the limit"});
      }
      reading->incr = true;
      reading->deadline = Clock::now() + kIncrStall;
      return;
    }
    if (size > reading->limit && !reading->cut) {
      XDeleteProperty(dpy, win, a.property);
      return finish_read(Err{"clipboard content of " + std::to_string(size) + " bytes is over the limit"});
    }
    if (format != 8) return finish_read(Err{std::string("the clipboard answer has an unexpected format")});
    reading->answer.type = type;
    finish_read(std::move(reading->answer));
  }

  void on_incr_chunk() {
    Atom type = 0;
    int format = 0;
    std::size_t size = 0;
    const std::size_t before = reading->answer.data.size();
    if (!take_property(type, format, size)) return finish_read(Err{ReadFailure("the clipboard answer is unreadable", false)});
    if (!reading->cut && size > reading->limit - before) {
      XDeleteProperty(dpy, win, a.property);
      refused_incr_at = changes.load();
      return finish_read(Err{"clipboard content over " + std::to_string(reading->limit) + " bytes is over the limit"});
    }
    if (size == 0) return finish_read(std::move(reading->answer));
    reading->answer.type = type;
    reading->deadline = Clock::now() + kIncrStall;
    XFlush(dpy);
  }

  // ---- serving ----

  void on_selection_request(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    const Atom property = req.property != None ? req.property : req.target;
    if (req.selection == a.clipboard && owned && req.owner == win) {
      if (req.target == a.targets) {
        std::vector<Atom> list = {a.targets};
        if (owned->text) list.insert(list.end(), {a.utf8, XA_STRING, a.text, a.plain_utf8, a.plain});
        if (owned->png) list.push_back(a.png);
        if (owned->uri_list) list.push_back(a.uri_list);
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (auto d = own_content(req.target)) {
        const Atom type = req.target == a.text ? a.utf8 : req.target;
        if (d->size > chunk) {
          // Too large for one request: INCR, the requestor deleting the property after
          // each chunk it has taken.
          XSelectInput(dpy, req.requestor, PropertyChangeMask);
          const long size = static_cast<long>(d->size);
          XChangeProperty(dpy, req.requestor, property, a.incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          outgoing.push_back(Outgoing{req.requestor, property, type, std::move(*d), 0, Clock::now() + kServeStall});
        } else {
          XChangeProperty(dpy, req.requestor, property, type, 8, PropModeReplace, d->data, static_cast<int>(d->size));
        }
        reply.property = property;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void on_property_delete(Window w, Atom prop) {
    for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
      if (it->requestor != w || it->property != prop) continue;
      const std::size_t n = std::min(chunk, it->data.size - it->offset);
      XChangeProperty(dpy, w, prop, it->type, 8, PropModeReplace, it->data.data + it->offset, static_cast<int>(n));
      it->offset += n;
      it->deadline = Clock::now() + kServeStall;
      // The zero-length chunk that ends the transfer has now been written.
      if (n == 0) {
        XSelectInput(dpy, w, NoEventMask);
        outgoing.erase(it);
      }
      XFlush(dpy);
      return;
    }
  }

  // ---- the loop ----

  void run() {
    while (!stopping) {
      std::vector<std::function<void()>> todo;
      {
        std::lock_guard lock(jobs_mutex);
        todo.swap(jobs);
      }
      for (auto& job : todo) job();
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        dispatch(ev);
      }
      expire();
      int timeout_ms = -1;
      const auto now = Clock::now();
      auto consider = [&](Clock::time_point t) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
        const int v = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 60000)));
        timeout_ms = timeout_ms < 0 ? v : std::min(timeout_ms, v);
      };
      if (reading) consider(reading->deadline);
      for (const auto& o : outgoing) consider(o.deadline);
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_r, POLLIN, 0}};
      XFlush(dpy);
      if (XPending(dpy) > 0) continue;
      if (poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN) != 0) {
        char buf[64];
        while (read(wake_r, buf, sizeof buf) > 0) {
        }
      }
    }
    if (reading) finish_read(Err{ReadFailure("the clipboard service stopped", false)});
  }

  void expire() {
    const auto now = Clock::now();
    if (reading && now >= reading->deadline) finish_read(Err{ReadFailure("the clipboard owner did not answer in time", false)});
    outgoing.remove_if([&](const Outgoing& o) { return now >= o.deadline; });
  }

  void dispatch(const XEvent& ev) {
    if (has_xfixes && ev.type == xfixes_event_base + XFixesSelectionNotify) {
      const auto& fx = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (fx.selection == a.clipboard) {
        changes.fetch_add(1);
        std::lock_guard lock(listener_mutex);
        if (listener) listener();
      }
      return;
    }
    switch (ev.type) {
      case SelectionNotify: on_selection_notify(ev.xselection); break;
      case SelectionRequest: on_selection_request(ev.xselectionrequest); break;
      case SelectionClear:
        if (ev.xselectionclear.selection == a.clipboard) owned.reset();
        break;
      case PropertyNotify:
        if (ev.xproperty.window == win && ev.xproperty.atom == a.property && ev.xproperty.state == PropertyNewValue &&
            reading && reading->incr) {
          on_incr_chunk();
        } else if (ev.xproperty.state == PropertyDelete) {
          on_property_delete(ev.xproperty.window, ev.xproperty.atom);
        }
        break;
      default: break;
    }
  }

  // ---- calls from other threads ----

  Result<Answer, ReadFailure> convert(Atom target, std::size_t limit, bool cut = false) {
    PendingRead r;
    r.target = target;
    r.limit = limit;
    r.cut = cut;
    auto fut = r.done.get_future();
    post([this, r = std::make_shared<PendingRead>(std::move(r))]() mutable { start_read(std::move(*r)); });
    // The service thread always settles the promise (answer, refusal, timeout or stop).
    return fut.get();
  }

  Result<void, std::string> own(Owned content) {
    auto done = std::make_shared<std::promise<Result<void, std::string>>>();
    auto fut = done->get_future();
    post([this, done, c = std::make_shared<Owned>(std::move(content))]() mutable {
      owned = std::move(*c);
      XSetSelectionOwner(dpy, a.clipboard, win, CurrentTime);
      if (XGetSelectionOwner(dpy, a.clipboard) != win) {
        owned.reset();
        done->set_value(Err{std::string("could not take the clipboard")});
        return;
      }
      XFlush(dpy);
      done->set_value(Result<void, std::string>{});
    });
    return fut.get();
  }
};

LinuxClipboard::LinuxClipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinuxClipboard::~LinuxClipboard() = default;

Result<std::unique_ptr<LinuxClipboard>, std::string> LinuxClipboard::open(Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Err{std::string("clipboard: no wake-up pipe")};
  impl->wake_r = fds[0];
  impl->wake_w = fds[1];
  impl->dpy = XOpenDisplay(nullptr);
  if (impl->dpy == nullptr) return Err{std::string("clipboard: cannot open the X display")};
  // The service thread must never run Xlib's exit() when the server goes away: static
  // destructors would then join that thread from itself.
  install_display_loss_exit();
  {
    std::lock_guard lock(g_error_mutex);
    g_our_displays.push_back(impl->dpy);
    if (g_our_displays.size() == 1) {
      XErrorHandler prev = XSetErrorHandler(on_x_error);
      if (prev != on_x_error) g_previous_handler = prev;
    }
  }
  Display* d = impl->dpy;
  auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
  impl->a = {atom("CLIPBOARD"),  atom("TARGETS"),    atom("UTF8_STRING"), atom("TEXT"),
             atom("INCR"),       atom("image/png"),  atom("text/uri-list"), atom("text/plain;charset=utf-8"),
             atom("text/plain"), atom("QM_CLIPBOARD"), atom("TIMESTAMP"), atom("ATOM_PAIR")};
  impl->win = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, impl->win, PropertyChangeMask);
  int error_base = 0;
  if (XFixesQueryExtension(d, &impl->xfixes_event_base, &error_base)) {
    impl->has_xfixes = true;
    XFixesSelectSelectionInput(d, impl->win, impl->a.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
  long max_req = XExtendedMaxRequestSize(d);
  if (max_req == 0) max_req = XMaxRequestSize(d);
  impl->chunk = std::min<std::size_t>(256u << 10, static_cast<std::size_t>(max_req) * 4 - 256);
  XFlush(d);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<LinuxClipboard>(new LinuxClipboard(std::move(impl)));
}

namespace {

// The text of a read, its first `limit` bytes when it is longer, cut at a character
// boundary. STRING is Latin-1, and grows by a byte in UTF-8 for each byte from 0x80 on.
ClipboardText text_of(Answer got, bool latin1, std::size_t limit) {
  if (got.text) {
    if (got.text->size() <= limit) return ClipboardText{got.text, got.text->size()};
    return ClipboardText{share_text(got.text->substr(0, utf8::boundary_at_or_below(*got.text, limit))), got.text->size()};
  }
  std::size_t whole = got.whole;
  if (latin1) {
    got.data = latin1_to_utf8(got.data);
    whole += got.high;
    if (got.data.size() > limit) got.data.resize(utf8::boundary_at_or_below(got.data, limit));
  } else if (whole > got.data.size()) {
    got.data.resize(utf8::whole_chars_size(got.data));
  }
  return ClipboardText{share_text(std::move(got.data)), std::max(whole, got.data.size())};
}

}  // namespace

Result<ClipboardText, ReadFailure> LinuxClipboard::read_text() {
  std::lock_guard lock(impl_->request_mutex);
  const std::size_t limit = impl_->limits.text_bytes;
  auto r = impl_->convert(impl_->a.utf8, limit, true);
  if (r.ok()) {
    const bool latin1 = r->type == XA_STRING;  // an owner may answer with STRING
    return text_of(std::move(*r), latin1, limit);
  }
  if (r.error().text != kNoSuchContent) return Err{std::move(r).error()};
  auto latin = impl_->convert(XA_STRING, limit, true);
  if (!latin.ok()) return Err{std::move(latin).error()};
  return text_of(std::move(*latin), true, limit);
}

Result<ClipboardImage, ReadFailure> LinuxClipboard::read_image() {
  std::lock_guard lock(impl_->request_mutex);
  auto r = impl_->convert(impl_->a.png, impl_->limits.png_bytes);
  if (!r.ok()) return Err{std::move(r).error()};
  const std::string& png = r->data;
  auto img = clipboard::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  if (!img.ok()) return Err{std::move(img).error()};
  return ClipboardImage{img->width, img->height, std::move(img->rgba)};
}

Result<std::vector<std::string>, ReadFailure> LinuxClipboard::read_file_list() {
  std::lock_guard lock(impl_->request_mutex);
  auto r = impl_->convert(impl_->a.uri_list, impl_->limits.uri_list_bytes);
  if (!r.ok()) return Err{std::move(r).error()};
  return clipboard::parse_uri_list(r->data);
}

Result<void, std::string> LinuxClipboard::write_text(SharedText utf8) {
  std::lock_guard lock(impl_->request_mutex);
  Impl::Owned c;
  c.text = std::move(utf8);
  return impl_->own(std::move(c));
}

Result<void, std::string> LinuxClipboard::write_image(const ClipboardImage& image) {
  auto png = clipboard::encode_png_rgba(image.width, image.height, image.rgba);
  if (!png.ok()) return Err{std::move(png).error()};
  std::lock_guard lock(impl_->request_mutex);
  Impl::Owned c;
  c.png = std::make_shared<const Bytes>(std::move(*png));
  return impl_->own(std::move(c));
}

Result<void, std::string> LinuxClipboard::write_file_list(const std::vector<std::string>& paths) {
  std::lock_guard lock(impl_->request_mutex);
  const std::string list = clipboard::make_uri_list(paths);
  Impl::Owned c;
  c.uri_list = std::make_shared<const Bytes>(list.begin(), list.end());
  return impl_->own(std::move(c));
}

std::uint64_t LinuxClipboard::change_count() {
  if (!impl_->has_xfixes) return impl_->changes.fetch_add(1) + 1;
  return impl_->changes.load();
}

bool LinuxClipboard::watch_changes(std::function<void()> changed) {
  std::lock_guard lock(impl_->listener_mutex);
  impl_->listener = std::move(changed);
  return impl_->has_xfixes;
}

Clipboard* shared_linux_clipboard() {
  static std::unique_ptr<LinuxClipboard> instance = [] {
    auto c = LinuxClipboard::open();
    return c.ok() ? std::move(*c) : nullptr;
  }();
  return instance.get();
}

}  // namespace qm::platform
