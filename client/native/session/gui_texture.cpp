/*
 * Passes texture names from the threads that drop their owners to the one that takes them, with a
 * mutex around both ends of the queue.
 */
#include "client/native/session/gui_texture.hpp"

#include <utility>

namespace qm::native {

void TextureDeletionQueue::push(std::uint32_t name) {
  std::lock_guard lock(mu_);
  names_.push_back(name);
}

std::vector<std::uint32_t> TextureDeletionQueue::take() {
  std::lock_guard lock(mu_);
  return std::exchange(names_, {});
}

GuiTexture& GuiTexture::operator=(GuiTexture&& o) noexcept {
  if (this != &o) {
    // The old name must be queued before the new one overwrites it.
    release();
    name_ = std::exchange(o.name_, 0);
    width_ = std::exchange(o.width_, 0);
    height_ = std::exchange(o.height_, 0);
    queue_ = std::move(o.queue_);
  }
  return *this;
}

void GuiTexture::release() {
  if (name_ != 0 && queue_) queue_->push(name_);
  name_ = 0;
  queue_.reset();
}

}  // namespace qm::native
