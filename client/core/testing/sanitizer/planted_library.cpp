// A library that keeps an allocation for its lifetime, as the system's GL driver does.
#include <cstdlib>

namespace {
void* volatile kept = nullptr;
}

extern "C" __attribute__((visibility("default"))) void planted_library_keep(std::size_t bytes) { kept = std::malloc(bytes); }
