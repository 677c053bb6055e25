#pragma once

namespace plim {

// Keeps up to 64 MiB of freed memory at the top of each allocator heap for reuse instead
// of handing it back to the system once more than 128 KiB is free. Message and body bytes
// are allocated on loop threads and freed on script threads; with the default each burst
// of bodies gave its heap back and the next one faulted every page in again (1 MiB
// uploads ran at a sixth of their rate). Call once at start-up, before threads exist.
void keep_freed_heap();

}  // namespace plim
