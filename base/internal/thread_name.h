// Internal to the library and its tools; not installed.
// Names the calling thread, so that top -H, perf and gdb tell the library's
// threads apart. Linux keeps 15 characters of a name.
#pragma once

#include <pthread.h>

namespace kestrix {

inline void name_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace kestrix
