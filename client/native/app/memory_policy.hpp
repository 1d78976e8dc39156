#pragma once
// How the process's allocator treats large blocks. Each session allocates a few blocks the
// size of its desktop (the framebuffer, the texture's storage in the GL driver, decode
// buffers: 8 MB each at 1920x1080) and frees them when it ends. glibc serves the first
// such block from its own mapping, and on its free raises its mmap threshold to the
// block's size and its trim threshold to twice that; from then on the same blocks come
// from the heaps, and a freed block under the trim threshold stays resident. The client's
// resident set then grows by whole desktop-sized blocks from session to session, though
// nothing is kept.

namespace qm::native {

// Blocks of this size and larger come straight from the system and go back to it when
// freed; a fixed threshold also stops glibc raising it. Smaller blocks stay in the heaps.
inline constexpr int kLargeBlockBytes = 1 << 20;

// Called first thing in main, before any thread starts.
void release_large_blocks_when_freed();

}  // namespace qm::native
