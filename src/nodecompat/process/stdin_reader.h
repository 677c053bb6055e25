#pragma once

#include <memory>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat::Qjs {

// process.stdin's source. One thread of the process reads descriptor 0 and queues what it
// read within the bounded window children's output uses, so a script waiting for input
// keeps its timers and I/O; the owning context's loop step hands the chunks to the stream.
// Descriptor 0 is the process's, so one context at a time reads it; a context's teardown
// gives it up and leaves what was read queued for the next reader.
//
// Adds to the process natives:
// - stdinRead(deliver): the stream wants data. Starts the reader on first use and keeps
//   the loop alive until the input ends or the stream stops wanting. Each chunk goes to
//   deliver(buffer), the end to deliver(null), a failed read to deliver(undefined, error);
//   a delivery answering false stops the handing over until the next stdinRead.
// - stdinStop(): the stream is gone or paused for good: nothing more is handed over and
//   the loop is no longer kept alive for it.
void add_stdin_natives(const std::shared_ptr<qjs::Context>& context, const qjs::Value& natives);

void install_stdin_loop_hooks();

}  // namespace NodeCompat::Qjs
