// Linked into every program of the sanitizer build. A library that is unloaded before the
// process ends takes its code and data with it: the leak check then finds what the
// library still held as leaked, and without the library's address range it can name
// neither the library (so the system libraries' suppressions cannot match) nor, past
// the first frame, the callers. The system's GL stack loads its driver when a window is
// made current and unloads it when the window goes. Keeping every library loaded until
// the process ends keeps what a library holds reachable through its data, and keeps
// its name on any stack that passes through it.

#include <dlfcn.h>

extern "C" int dlclose(void*) { return 0; }
