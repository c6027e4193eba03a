#pragma once

#include <pthread.h>

namespace kep {

// Names the calling thread as `top -H`, `ps -L` and debuggers show it. Linux keeps 15
// characters; a longer name is refused, so the callers keep theirs short.
inline void nameThisThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

}  // namespace kep
