/*
 * Feeds an operator's relay connection with pictures and plays the operator's input back. One
 * thread wakes at an interval or on a new connection, grabs the X root window or paints a test
 * picture, encodes it and sends it when it differs from the last one sent. Text from the relay
 * arrives on other threads and goes through inject(), which drives XTest on a second display
 * connection. mu_ guards the wake-up flags, inject_mu_ the input path and the test pointer. The
 * service object at the end ties a relay, an endpoint and the simulator together, and the endpoint
 * has to go before the relay it refers to.
 */
#include "server/workspace-sim/sim_endpoint.hpp"

#include <boost/json.hpp>

// After Boost.JSON: Xlib's macros (Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <spng.h>
#include <turbojpeg.h>

#include <cstring>
#include <iostream>
#include <unordered_map>
#include <vector>

#include "server/workspace-sim/session_book.hpp"

namespace qm::sim {

namespace json = boost::json;

// The returned function keeps a reference to the book, so the book must outlive the relay that
// holds it. It looks the session up at each call, so a changed capability counts from the next
// connection on.
SimRelayAdmit admit_issued_sessions(const SessionBook& book) {
  return [&book](const SimRelayRoute& asked, const std::string& token) -> std::optional<SimRelayRoute> {
    auto s = book.find(asked.session_id);
    // The emptiness checks matter beside the comparisons: a session without an endpoint or a join
    // yet would otherwise match a request whose ids are empty too.
    if (!s || s->capability != token || s->endpoint_id.empty() || s->endpoint_id != asked.endpoint_id ||
        s->join_id.empty() || s->join_id != asked.join_id) {
      return std::nullopt;
    }
    // The route is built from the book's record, which also supplies the operator id.
    return SimRelayRoute{s->endpoint_id, s->session_id, s->join_id, s->operator_id};
  };
}

namespace {

// Four bytes per pixel in R, G, B, A order, rows from the top without padding: pixel (x, y) starts
// at (y * width + x) * 4, and rgba holds width * height * 4 bytes.
struct Picture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Counts the zero bits below a colour mask: 0x00ff0000 gives 16, so the red of pixel 0x00123456
// comes out as 0x12. A zero mask gives 0, where the loop would otherwise never end.
int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Returns an empty vector on failure, which run() takes as "no frame this round".
std::vector<std::uint8_t> encode_png(const Picture& p) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return {};
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = p.width;
  ihdr.height = p.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  // SPNG_FMT_PNG says the pixels are laid out as the header above describes, 8-bit RGBA, so the
  // header has to be set first.
  const int rc = spng_encode_image(ctx, p.rgba.data(), p.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  // The buffer belongs to the caller from here on, which is why it outlives the context and is
  // released with free().
  auto* out = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  spng_ctx_free(ctx);
  std::vector<std::uint8_t> v;
  if (rc == 0 && out) v.assign(out, out + len);
  free(out);
  return v;
}

// Like encode_png(), empty means failure. The null buffer with length 0 lets TurboJPEG allocate
// the output itself, so tjFree() must release it; the pitch of 0 stands for tightly packed rows.
// Alpha is lost in this format.
std::vector<std::uint8_t> encode_jpeg(const Picture& p, int quality) {
  tjhandle t = tjInitCompress();
  if (!t) return {};
  unsigned char* out = nullptr;
  unsigned long len = 0;
  const int rc = tjCompress2(t, p.rgba.data(), static_cast<int>(p.width), 0, static_cast<int>(p.height), TJPF_RGBA,
                             &out, &len, TJSAMP_420, quality, 0);
  tjDestroy(t);
  std::vector<std::uint8_t> v;
  if (rc == 0 && out) v.assign(out, out + len);
  tjFree(out);
  return v;
}

// A small white cross with a dark rim where the endpoint's pointer is: X screen grabs
// leave the cursor out, and the operator wants to see where it went.
void draw_pointer(Picture& p, int px, int py) {
  // Clips each pixel, so a pointer near an edge shows the part of its cross that still lies inside
  // the picture.
  auto put = [&](int x, int y, std::uint8_t v) {
    if (x < 0 || y < 0 || x >= static_cast<int>(p.width) || y >= static_cast<int>(p.height)) return;
    std::uint8_t* d = &p.rgba[(std::size_t(y) * p.width + std::size_t(x)) * 4];
    d[0] = d[1] = d[2] = v;
    d[3] = 255;
  };
  // Each arm reaches nine pixels from the centre and is three wide: the middle line is white, its
  // neighbours black, so it shows on light and dark ground.
  for (int d = -9; d <= 9; ++d) {
    for (int w = -1; w <= 1; ++w) {
      put(px + d, py + w, w == 0 ? 255 : 0);
      put(px + w, py + d, w == 0 ? 255 : 0);
    }
  }
}

// W3C key codes to the keysyms of a US layout.
KeySym keysym_of(const std::string& code) {
  // Letters map to the lower-case keysym, "KeyC" to XK_a + 2 = XK_c. Capitals need no entry of
  // their own, since Shift arrives as a separate key and is held down in the display.
  if (code.size() == 4 && code.rfind("Key", 0) == 0 && code[3] >= 'A' && code[3] <= 'Z') return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.rfind("Digit", 0) == 0 && code[5] >= '0' && code[5] <= '9') return XK_0 + (code[5] - '0');
  static const std::unordered_map<std::string, KeySym> table = {
      {"Space", XK_space},          {"Enter", XK_Return},          {"Tab", XK_Tab},
      {"Escape", XK_Escape},        {"Backspace", XK_BackSpace},   {"Delete", XK_Delete},
      {"Insert", XK_Insert},        {"Home", XK_Home},             {"End", XK_End},
      {"PageUp", XK_Page_Up},       {"PageDown", XK_Page_Down},    {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},     {"ArrowUp", XK_Up},            {"ArrowDown", XK_Down},
      {"ShiftLeft", XK_Shift_L},    {"ShiftRight", XK_Shift_R},    {"ControlLeft", XK_Control_L},
      {"ControlRight", XK_Control_R}, {"AltLeft", XK_Alt_L},       {"AltRight", XK_Alt_R},
      {"MetaLeft", XK_Super_L},     {"MetaRight", XK_Super_R},     {"Minus", XK_minus},
      {"Equal", XK_equal},          {"BracketLeft", XK_bracketleft}, {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},  {"Semicolon", XK_semicolon},   {"Quote", XK_apostrophe},
      {"Backquote", XK_grave},      {"Comma", XK_comma},           {"Period", XK_period},
      {"Slash", XK_slash},
  };
  if (auto it = table.find(code); it != table.end()) return it->second;
  return NoSymbol;
}

}  // namespace

// Two connections to the display: one for grabbing on the streaming thread, one for
// playing input on the relay's connection threads (Xlib connections are not shared
// between threads).
struct SimEndpoint::X {
  Display* grab = nullptr;
  Display* input = nullptr;
  ~X() {
    if (grab) XCloseDisplay(grab);
    if (input) XCloseDisplay(input);
  }
};

SimEndpoint::SimEndpoint(SimRelay& relay, SimEndpointOptions options)
    : relay_(relay), options_(std::move(options)), x_(std::make_unique<X>()) {
  // Both connections and the XTest extension are needed. If one is lacking, the holder is replaced
  // by an empty one, which closes whatever did open; run() and inject() then see null displays and
  // work without X.
  if (options_.display) {
    x_->grab = XOpenDisplay(options_.display->c_str());
    x_->input = XOpenDisplay(options_.display->c_str());
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!x_->grab || !x_->input || !XTestQueryExtension(x_->input, &ev, &err, &major, &minor)) {
      std::cerr << "workspace-sim: endpoint display " << *options_.display
                << " cannot be opened with XTest; streaming a test picture\n";
      x_ = std::make_unique<X>();
    }
  }
  relay_.on_open([this](const SimRelayRoute&) {
    {
      // Setting the flag under the mutex keeps the streaming thread from missing it between
      // testing its condition and going to sleep.
      std::lock_guard<std::mutex> lock(mu_);
      fresh_connection_ = true;
    }
    cv_.notify_all();
  });
  relay_.on_text([this](const SimRelayRoute&, const std::string& text) { inject(text); });
  // Started last, because run() uses the display connections and options set up above.
  thread_ = std::thread([this] { run(); });
}

// The callbacks capture this, so they are taken off the relay first. Joining the thread here,
// before the members are destroyed, keeps run() from using a closed display.
SimEndpoint::~SimEndpoint() {
  relay_.on_open(nullptr);
  relay_.on_text(nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SimEndpoint::run() {
  // The last picture that was really sent. It outlives a connection, which is why a new one needs
  // the fresh flag to get an unchanged picture.
  Picture last;
  std::uint64_t frame_id = 0;
  std::uint64_t tick = 0;
  int pointer_x = -1, pointer_y = -1;
  for (;;) {
    bool fresh = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, options_.interval, [&] { return stopping_ || fresh_connection_; });
      if (stopping_) return;
      fresh = fresh_connection_;
      fresh_connection_ = false;
    }
    ++tick;
    if (!relay_.connected()) continue;

    Picture pic;
    if (x_->grab) {
      Display* d = x_->grab;
      const Window root = DefaultRootWindow(d);
      XWindowAttributes attrs{};
      // The size is read anew each round, so a resized root window is grabbed at its current size.
      XGetWindowAttributes(d, root, &attrs);
      XImage* img = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
      if (!img) continue;
      pic.width = static_cast<std::uint32_t>(img->width);
      pic.height = static_cast<std::uint32_t>(img->height);
      pic.rgba.resize(std::size_t(pic.width) * pic.height * 4);
      const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
      for (std::uint32_t y = 0; y < pic.height; ++y) {
        for (std::uint32_t x = 0; x < pic.width; ++x) {
          unsigned long v;
          // The common 32-bit layout is read straight from the image, which spares a call per
          // pixel; XGetPixel copes with the others. Rows are stepped by bytes_per_line, as X may
          // pad them.
          if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst) {
            std::uint32_t w;
            std::memcpy(&w, img->data + std::size_t(y) * img->bytes_per_line + std::size_t(x) * 4, 4);
            v = w;
          } else {
            v = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
          }
          std::uint8_t* o = &pic.rgba[(std::size_t(y) * pic.width + x) * 4];
          o[0] = static_cast<std::uint8_t>((v & img->red_mask) >> rs);
          o[1] = static_cast<std::uint8_t>((v & img->green_mask) >> gs);
          o[2] = static_cast<std::uint8_t>((v & img->blue_mask) >> bs);
          o[3] = 255;
        }
      }
      XDestroyImage(img);
      Window r, c;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned int m = 0;
      // The call returns False when the pointer is on another screen; the last known position then
      // stays.
      if (XQueryPointer(d, root, &r, &c, &rx, &ry, &wx, &wy, &m)) {
        pointer_x = rx;
        pointer_y = ry;
      }
    } else {
      // A gradient with a square that crosses it, so every frame differs.
      pic.width = options_.test_width;
      pic.height = options_.test_height;
      pic.rgba.resize(std::size_t(pic.width) * pic.height * 4);
      // With the default 960 x 600 the square is 120 wide, its left edge runs through 0 to 839 in
      // steps of six, and its top stays at 240. The width must exceed a fifth of the height, as
      // the difference is the modulus.
      const std::uint32_t side = pic.height / 5;
      const std::uint32_t sx = static_cast<std::uint32_t>((tick * 6) % (pic.width - side));
      const std::uint32_t sy = (pic.height - side) / 2;
      for (std::uint32_t y = 0; y < pic.height; ++y) {
        for (std::uint32_t x = 0; x < pic.width; ++x) {
          std::uint8_t* o = &pic.rgba[(std::size_t(y) * pic.width + x) * 4];
          const bool square = x >= sx && x < sx + side && y >= sy && y < sy + side;
          o[0] = square ? 240 : static_cast<std::uint8_t>(x * 255 / pic.width);
          o[1] = square ? 200 : static_cast<std::uint8_t>(y * 255 / pic.height);
          o[2] = square ? 40 : 128;
          o[3] = 255;
        }
      }
      std::lock_guard<std::mutex> lock(inject_mu_);
      pointer_x = test_pointer_x_;
      pointer_y = test_pointer_y_;
    }
    // A negative position means that none is known yet. The cross is drawn before the comparison
    // below, so a pointer move alone counts as a change.
    if (pointer_x >= 0 && options_.draw_pointer) draw_pointer(pic, pointer_x, pointer_y);
    if (!fresh && pic.width == last.width && pic.height == last.height && pic.rgba == last.rgba) continue;

    std::vector<std::uint8_t> bytes;
    std::string codec = options_.codec;
    if (codec == "png") {
      bytes = encode_png(pic);
    } else if (codec == "jpeg") {
      bytes = encode_jpeg(pic, options_.jpeg_quality);
    } else {
      // Any other codec setting ends here, and the frame is labelled by what it really holds.
      codec = "raw-rgba";
      bytes = pic.rgba;
    }
    if (bytes.empty()) continue;
    // Ids and the remembered picture advance only after a successful send, so a refused picture is
    // tried again next round under the same id.
    if (relay_.send_frame(codec, pic.width, pic.height, frame_id, bytes)) {
      ++frame_id;
      ++frames_sent_;
      last = std::move(pic);
    }
  }
}

// Expects an object such as {"message":{"type":"pointer","kind":"down","x":10,"y":20,"button":0}}.
// Text that does not fit is dropped without an answer and without being counted.
void SimEndpoint::inject(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return;
  const json::value* m = v.as_object().if_contains("message");
  if (!m || !m->is_object()) return;
  const json::object& msg = m->as_object();
  const json::value* type = msg.if_contains("type");
  if (!type || !type->is_string()) return;
  // Held to the end, so that the events of one payload stay together on the input connection when
  // several relay threads deliver at once.
  std::lock_guard<std::mutex> lock(inject_mu_);
  Display* d = x_->input;
  if (type->as_string() == "pointer") {
    const json::value* x = msg.if_contains("x");
    const json::value* y = msg.if_contains("y");
    const json::value* kind = msg.if_contains("kind");
    if (!x || !y || !x->is_int64() || !y->is_int64() || !kind || !kind->is_string()) return;
    const int px = static_cast<int>(std::min<std::int64_t>(x->as_int64(), 1 << 20));
    const int py = static_cast<int>(std::min<std::int64_t>(y->as_int64(), 1 << 20));
    test_pointer_x_ = px;
    test_pointer_y_ = py;
    if (d) {
      // The move goes before the button event so that the click lands at the given position; -1
      // means the screen the pointer is on.
      XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
      const json::value* button = msg.if_contains("button");
      if ((kind->as_string() == "down" || kind->as_string() == "up") && button && button->is_int64()) {
        static const unsigned int kX11Button[] = {1, 2, 3};  // primary, middle, secondary
        const std::int64_t b = button->as_int64();
        // Button 0 becomes X button 1, and 2 becomes 3. A number outside 0 to 2 presses nothing,
        // but the move above still took place.
        if (b >= 0 && b <= 2) XTestFakeButtonEvent(d, kX11Button[b], kind->as_string() == "down", CurrentTime);
      }
      // Xlib only queues these requests, and nothing else here would push them out to the server.
      XFlush(d);
    }
    // Payloads count without a display too; they then only move the cross on the test picture.
    ++injected_;
  } else if (type->as_string() == "key") {
    const json::value* code = msg.if_contains("code");
    const json::value* pressed = msg.if_contains("pressed");
    if (!code || !code->is_string() || !pressed || !pressed->is_bool()) return;
    if (d) {
      const KeySym sym = keysym_of(std::string(code->as_string()));
      // The display's own keyboard map decides the key code. A key unknown to the table or missing
      // from that map gives 0 and is dropped uncounted.
      const KeyCode kc = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
      if (kc == 0) return;
      XTestFakeKeyEvent(d, kc, pressed->as_bool(), CurrentTime);
      XFlush(d);
    }
    ++injected_;
  }
}

SimSupportService::~SimSupportService() { endpoint_.reset(); }

// The relay is made once and kept over a stop, with the session book of the first simulator, so a
// restart belongs with that same one. Call stop() before starting again: an old endpoint replaced
// here would clear the callbacks the new one had just registered.
void SimSupportService::start(WorkspaceSim& sim) {
  sim_ = &sim;
  if (!relay_) relay_ = std::make_unique<SimRelay>(admit_issued_sessions(sim.sessions()));
  sim.set_relay(relay_.get());
  endpoint_ = std::make_unique<SimEndpoint>(*relay_, options_);
}

// The relay itself stays until this service goes: the broker listeners' connection
// threads may still be serving through it until they are stopped.
void SimSupportService::stop() {
  // Destroying the endpoint joins its streaming thread, so no more frames are sent once this line
  // is done.
  endpoint_.reset();
  if (sim_) sim_->set_relay(nullptr);
}

}  // namespace qm::sim
