// The sanitizer build's leak check, proved on one program: it loads and unloads a library
// that keeps an allocation (not a leak of ours: it must not be reported), and loses a
// block of its own (a leak: it must be). expect_leak.cmake runs it with the test run's
// settings and checks the report.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void* volatile lost = nullptr;

[[gnu::noinline]] void plant_leak() {
  lost = std::malloc(4242);
  lost = nullptr;
}

// Loads the library, has it keep a block, and unloads it. On a thread of its own, whose
// stack goes with it: a copy of the block's address left on a live stack would count as
// a reference to it, and the library's own would not be what keeps it.
bool load_keep_unload(const char* path) {
  bool ok = false;
  std::thread([&] {
    void* lib = dlopen(path, RTLD_NOW);
    if (!lib) {
      std::fprintf(stderr, "planted_leak: %s\n", dlerror());
      return;
    }
    auto keep = reinterpret_cast<void (*)(std::size_t)>(dlsym(lib, "planted_library_keep"));
    if (keep) keep(1717);
    ok = keep != nullptr && dlclose(lib) == 0;
  }).join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: planted_leak LIBRARY\n");
    return 2;
  }
  if (!load_keep_unload(argv[1])) return 2;
  plant_leak();
  return 0;
}
