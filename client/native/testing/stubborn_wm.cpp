/*
 * Runs a small window manager on its own X connection and thread, recording the full-screen
 * requests clients send it. The constructor claims the root window, publishes the EWMH properties
 * and starts the loop, which hands each event to a handler that answers, drops or carries out the
 * request. Once the loop runs, the connection and the saved geometries are used by its thread
 * alone, while the request count and text are shared with callers under a mutex. Destruction wakes
 * the loop through a pipe.
 */
#include "client/native/testing/stubborn_wm.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

namespace qm::native::test {

namespace {

// Set by the error handler while the window manager asks for the root's redirection.
bool g_refused = false;
int note_refusal(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_refused = true;
  return 0;
}
// A window gone before its request was handled is no fault of the window manager's.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

StubbornWm::StubbornWm(const XvfbDisplay& display, std::size_t ignored) : ignored_(ignored) {
  Display* d = XOpenDisplay(display.name().c_str());
  if (d == nullptr || ::pipe(wake_) != 0) {
    if (d != nullptr) XCloseDisplay(d);
    return;
  }
  const Window root = DefaultRootWindow(d);
  g_refused = false;
  // The X server lets one client at a time select SubstructureRedirect on a window and answers a
  // second with BadAccess. Requests are asynchronous, so the XSync below has to bring that answer
  // in before the handler is swapped and g_refused is read.
  XSetErrorHandler(note_refusal);
  XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(d, False);
  XSetErrorHandler(ignore_errors);
  if (g_refused) {
    XCloseDisplay(d);
    return;
  }
  state_ = XInternAtom(d, "_NET_WM_STATE", False);
  full_screen_ = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  extents_ = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  // What an EWMH window manager says of itself, so that clients talk to it as to one.
  const Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  const Atom check_atom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  for (Window w : {root, check}) {
    XChangeProperty(d, w, check_atom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&check), 1);
  }
  const std::string name = "stubborn-wm";
  XChangeProperty(d, check, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  const Atom supported[] = {state_, full_screen_, extents_};
  XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 3);
  XSync(d, False);
  display_ = d;
  loop_ = std::thread([this] { run(); });
}

StubbornWm::~StubbornWm() {
  if (display_ == nullptr) {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  const char stop = 's';
  (void)!::write(wake_[1], &stop, 1);
  // The loop uses the connection until it returns, so the join has to come before XCloseDisplay.
  loop_.join();
  XCloseDisplay(display_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::size_t StubbornWm::full_screen_requests() const {
  std::lock_guard lock(mutex_);
  return enter_requests_;
}

std::string StubbornWm::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StubbornWm::run() {
  for (;;) {
    // Events Xlib has already read into its queue no longer make the socket readable, so the queue
    // is emptied before poll; otherwise they could sit there until the timeout.
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      handle(e);
    }
    XFlush(display_);
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;  // the display is gone
  }
}

void StubbornWm::handle(XEvent& e) {
  switch (e.type) {
    case MapRequest: {
      const Window w = e.xmaprequest.window;
      // Xlib takes format 32 data as an array of long, even where a long has 64 bits.
      const long none[4] = {0, 0, 0, 0};
      XChangeProperty(display_, w, extents_, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(none), 4);
      XChangeProperty(display_, w, state_, XA_ATOM, 32, PropModeReplace, nullptr, 0);
      XMapWindow(display_, w);
      XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
      return;
    }
    case ConfigureRequest: {
      const XConfigureRequestEvent& r = e.xconfigurerequest;
      XWindowChanges c{};
      c.x = r.x;
      c.y = r.y;
      c.width = r.width;
      c.height = r.height;
      c.border_width = r.border_width;
      c.sibling = r.above;
      c.stack_mode = r.detail;
      XConfigureWindow(display_, r.window, static_cast<unsigned>(r.value_mask), &c);
      return;
    }
    case ClientMessage: {
      const XClientMessageEvent& m = e.xclient;
      if (m.message_type != state_ || m.format != 32) return;
      if (static_cast<Atom>(m.data.l[1]) != full_screen_ && static_cast<Atom>(m.data.l[2]) != full_screen_) return;
      const bool now = saved_.count(m.window) > 0;
      const long action = m.data.l[0];  // 0 remove, 1 add, 2 toggle
      const bool wanted = action == 2 ? !now : action == 1;
      std::string said = action == 0 ? "remove" : action == 1 ? "add" : "toggle";
      bool ignore = false;
      // Only a request that would enter full screen uses up the allowance. With ignored_ at 1, the
      // first add finds 0 < 1 and is dropped, the second finds 1 < 1 false and is granted. An add
      // for a window already full screen is recorded but not counted.
      if (wanted && !now) {
        std::lock_guard lock(mutex_);
        ignore = enter_requests_++ < ignored_;
      }
      if (ignore) said += " (ignored)";
      {
        std::lock_guard lock(mutex_);
        requests_ += (requests_.empty() ? "" : ", ") + said;
      }
      if (!ignore && wanted != now) set_full_screen(m.window, wanted);
      return;
    }
    // The server may give the id to a later window, which a leftover entry would make look full
    // screen already.
    case DestroyNotify: saved_.erase(e.xdestroywindow.window); return;
    default: return;
  }
}

void StubbornWm::set_full_screen(Window w, bool on) {
  if (on) {
    Window root = 0;
    Geometry g;
    unsigned border = 0, depth = 0;
    if (!XGetGeometry(display_, w, &root, &g.x, &g.y, &g.width, &g.height, &border, &depth)) return;
    // An entry here is also what marks the window as full screen. It is taken before the resize
    // below, and not at all when the window has already gone.
    saved_[w] = g;
    XChangeProperty(display_, w, state_, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&full_screen_),
                    1);
    const Screen* s = DefaultScreenOfDisplay(display_);
    XMoveResizeWindow(display_, w, 0, 0, static_cast<unsigned>(s->width), static_cast<unsigned>(s->height));
  } else {
    const Geometry g = saved_[w];
    saved_.erase(w);
    XChangeProperty(display_, w, state_, XA_ATOM, 32, PropModeReplace, nullptr, 0);
    XMoveResizeWindow(display_, w, g.x, g.y, g.width, g.height);
  }
}

}  // namespace qm::native::test
