#pragma once

struct JSRuntime;

// The memory of every SharedArrayBuffer: one block per buffer with an atomic reference
// count in front of it, so that several runtimes on several threads, and the message
// records that carry a buffer between them, can each hold the block and the last one to
// let go frees it.
namespace qjs {

// Makes the runtime allocate, share and free its SharedArrayBuffer blocks through this
// count. Installed on every runtime the context factory makes.
void install_shared_array_buffer_memory(JSRuntime* rt);

// Takes one more reference to a block named by a serialised SharedArrayBuffer.
void retain_shared_array_buffer_block(void* data);
// Drops one reference; the last one frees the block.
void release_shared_array_buffer_block(void* data);

}  // namespace qjs
