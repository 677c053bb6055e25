#pragma once

#include <quickjs.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodecompat/worker/message.h"

namespace NodeCompat::Qjs {

struct MessagePortRecord {
  int32_t id = 0;
  int32_t peer_id = 0;
  JSContext* owner = nullptr;  // none while the port travels inside a message
  bool closed = false;
  bool ref = true;
};

struct BroadcastChannelRecord {
  int32_t id = 0;
  std::string name;
  JSContext* owner = nullptr;
  bool ref = true;
};

enum class InboxEntryKind : uint32_t { PortMessage = 0, PortClosed = 1, BroadcastMessage = 2 };

struct InboxEntry {
  InboxEntryKind kind = InboxEntryKind::PortMessage;
  int32_t target = 0;
  Message message;
};

// The process-wide table of message ports and broadcast channels, with the messages
// parked for ports in transit and the per-context inboxes that each context's loop turn
// drains. Every field is guarded by `mutex`; nothing holding it calls into an engine,
// wakes a context or destroys a message (a message may carry ports, whose closing takes
// the mutex again).
struct WorkerPortRegistry {
  std::mutex mutex;
  int32_t next_id = 1;
  std::unordered_map<int32_t, MessagePortRecord> ports;
  std::unordered_map<int32_t, BroadcastChannelRecord> broadcast_channels;
  std::unordered_map<int32_t, std::deque<Message>> pending;
  std::unordered_map<JSContext*, std::deque<InboxEntry>> inboxes;
};

WorkerPortRegistry& port_registry();

// The first id of a new pair of entangled ports owned by `owner` (the second is id + 1).
int32_t register_port_pair(JSContext* owner);
bool can_post(int32_t port_id, JSContext* ctx);
bool enqueue_port_message(int32_t port_id, JSContext* ctx, Message message);
// Closes the port and its peer; with a context, only when that context owns the port.
bool close_port(int32_t port_id, JSContext* ctx);
bool set_port_ref(int32_t port_id, JSContext* ctx, bool ref);
// True when the port exists, is open, is owned by the context and is referenced.
bool port_has_ref(int32_t port_id, JSContext* ctx);
bool set_broadcast_ref(int32_t channel_id, JSContext* ctx, bool ref);
bool broadcast_has_ref(int32_t channel_id, JSContext* ctx);
std::deque<InboxEntry> take_inbox(JSContext* ctx);
bool inbox_has_entries(JSContext* ctx);
void remove_context(JSContext* ctx);

// Port transfer: all or nothing, checked id by id first.
bool detach_ports(const std::vector<int32_t>& ids, JSContext* ctx);
bool attach_ports(const std::vector<int32_t>& ids, JSContext* ctx);

int32_t register_broadcast_channel(const std::string& name, JSContext* owner);
// Fans a copy of the record out to every other open channel of the sender's name; false
// when the sender is not an open channel of `ctx`.
bool deliver_broadcast(int32_t sender_id, JSContext* ctx, const Message& message);
// Removes the channel record when `ctx` owns it; false otherwise.
bool unregister_broadcast_channel(int32_t channel_id, JSContext* ctx);

}  // namespace NodeCompat::Qjs
