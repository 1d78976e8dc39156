#pragma once
// What the benches that draw with OpenGL need: a display (the caller's DISPLAY, or an
// Xvfb of their own on a free number, stopped when the bench exits) and a hidden window
// with a current GL 3.0 context, as the client's GUI thread has.

#include <SDL2/SDL.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace qm::bench {

// Sets DISPLAY to a 1920x1080 Xvfb when it is unset; call it before any thread starts
// (it forks). Returns what went wrong, empty when a display is there.
inline std::string ensure_display() {
  if (std::getenv("DISPLAY")) return {};
  for (int n = 900; n < 999; ++n) {
    struct stat st;
    if (::stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0 ||
        ::stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0) {
      continue;
    }
    const std::string name = ":" + std::to_string(n);
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the display goes with the bench
      std::freopen("/dev/null", "w", stderr);
      ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (::stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0) {
        ::setenv("DISPLAY", name.c_str(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "Xvfb did not start";
  }
  return "no free display for Xvfb";
}

// A hidden 64x64 window whose GL context is current on the constructing thread; software
// GL unless the caller's environment chose otherwise.
class HiddenGlWindow {
 public:
  explicit HiddenGlWindow(const char* title) {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      error_ = std::string("SDL: ") + SDL_GetError();
      return;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    window_ = SDL_CreateWindow(title, 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window_) {
      error_ = std::string("window: ") + SDL_GetError();
      return;
    }
    gl_ = SDL_GL_CreateContext(window_);
    if (!gl_) {
      error_ = std::string("GL context: ") + SDL_GetError();
      return;
    }
    SDL_GL_MakeCurrent(window_, gl_);
  }
  ~HiddenGlWindow() {
    if (gl_) SDL_GL_DeleteContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }
  HiddenGlWindow(const HiddenGlWindow&) = delete;
  HiddenGlWindow& operator=(const HiddenGlWindow&) = delete;

  // Empty when the context is current.
  const std::string& error() const { return error_; }

 private:
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  std::string error_;
};

}  // namespace qm::bench
