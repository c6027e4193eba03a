#pragma once

#include "kep/base/context.h"

namespace kep::cli {

// A context cancelled when the process receives SIGINT or SIGTERM. Call it before any other
// thread exists: it blocks both signals in the calling thread (threads started later inherit
// the mask) and leaves their delivery to one thread that waits for them. SIGPIPE is ignored so
// a closed connection is an error value, not a dead process. Later calls return the same
// context.
Context cancelOnSignals();

}  // namespace kep::cli
