#pragma once
// The GUI's textures (kept by whichever painter draws the window: OpenGL's, or memory for
// the CPU) are created, updated and deleted on the GUI thread only. A value that owns one
// (the logo, a session's view, the endpoint picture) may however be dropped on any
// thread, for instance when a task replaces `UiState`. Dropping a GuiTexture therefore
// only queues its name; the GUI thread deletes queued names once a frame.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::native {

class TextureDeletionQueue {
 public:
  void push(std::uint32_t name);
  // Everything queued so far (GUI thread, once a frame).
  std::vector<std::uint32_t> take();

 private:
  std::mutex mu_;
  std::vector<std::uint32_t> names_;
};

// Owns one texture name. Move-only; the destructor hands the name to the queue.
class GuiTexture {
 public:
  GuiTexture() = default;
  GuiTexture(std::uint32_t name, std::uint32_t width, std::uint32_t height,
             std::shared_ptr<TextureDeletionQueue> queue)
      : name_(name), width_(width), height_(height), queue_(std::move(queue)) {}
  ~GuiTexture() { release(); }
  GuiTexture(GuiTexture&& o) noexcept { *this = std::move(o); }
  GuiTexture& operator=(GuiTexture&& o) noexcept;
  GuiTexture(const GuiTexture&) = delete;
  GuiTexture& operator=(const GuiTexture&) = delete;

  std::uint32_t name() const { return name_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  explicit operator bool() const { return name_ != 0; }

 private:
  void release();

  std::uint32_t name_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::shared_ptr<TextureDeletionQueue> queue_;
};

}  // namespace qm::native
