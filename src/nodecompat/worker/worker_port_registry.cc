/*
 * Moves messages between contexts through one table. A post goes from the sending port to its peer
 * and lands in the inbox of the context that owns the peer; that context is woken and empties its
 * inbox with take_inbox. A port in transit has no owner: detach_ports clears it, posts then wait
 * in `pending`, and attach_ports names the new owner and moves the waiting messages over.
 * Broadcast channels share the id counter and the inboxes but have no transit state. Wake-ups and
 * discarded queues are collected in locals and handled after the mutex is released.
 */
#include "nodecompat/worker/worker_port_registry.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "nodecompat/core/wake_registry.h"

namespace NodeCompat::Qjs {

namespace {

using Lock = std::unique_lock<std::mutex>;

// Call with the mutex released. A context is listed once per entry queued for it, so closing a
// pair held by one context wakes it twice.
void wake_all(const std::vector<JSContext*>& contexts) {
  for (JSContext* ctx : contexts) NodeCompat::wake_context(ctx);
}

// The pointer leads into the map. It survives inserts of other ports but not the erasure of this
// one, so use it only while the mutex is held.
MessagePortRecord* find_port(WorkerPortRegistry& r, int32_t id) {
  auto it = r.ports.find(id);
  return it == r.ports.end() ? nullptr : &it->second;
}

// A port in transit has a null owner, so a live context fails this check even if it held the port
// before.
bool owned_open(const MessagePortRecord* port, JSContext* ctx) { return port && !port->closed && port->owner == ctx; }

// Every id once, each naming an open port that passes `ok`.
template <typename Ok>
bool check_ports(WorkerPortRegistry& r, const std::vector<int32_t>& ids, Ok&& ok) {
  std::unordered_set<int32_t> seen;
  for (int32_t id : ids) {
    // A repeated id fails the whole list: {5, 5} is refused at the second 5, before the caller has
    // changed an owner.
    if (!seen.insert(id).second) return false;
    MessagePortRecord* port = find_port(r, id);
    if (!port || port->closed || !ok(*port)) return false;
  }
  return true;
}

}  // namespace

WorkerPortRegistry& port_registry() {
  // Never destroyed: worker threads may still reach it while the process exits.
  static auto* registry = new WorkerPortRegistry;
  return *registry;
}

int32_t register_port_pair(JSContext* owner) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  // Broadcast channels draw from the same counter. After the pair 1 and 2, a channel takes 3 and
  // the next pair gets 4 and 5, so an odd or even id says nothing about which end it is.
  const int32_t id = r.next_id;
  r.next_id += 2;
  r.ports[id] = MessagePortRecord{id, id + 1, owner, false, true};
  r.ports[id + 1] = MessagePortRecord{id + 1, id, owner, false, true};
  return id;
}

// The answer holds only until the mutex is released, which is why enqueue_port_message checks the
// port again.
bool can_post(int32_t port_id, JSContext* ctx) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  return owned_open(find_port(r, port_id), ctx);
}

// False means the sending port is not an open port of `ctx`. A closed or absent peer still gives
// true.
bool enqueue_port_message(int32_t port_id, JSContext* ctx, Message message) {
  WorkerPortRegistry& r = port_registry();
  Lock lock(r.mutex);
  MessagePortRecord* port = find_port(r, port_id);
  if (!owned_open(port, ctx)) {
    lock.unlock();
    return false;  // `message` goes here, outside the lock
  }
  MessagePortRecord* peer = find_port(r, port->peer_id);
  if (!peer || peer->closed) {
    lock.unlock();
    return true;  // dropped: nobody is there to receive it
  }
  // No context can collect for a port in transit, so the message is parked under the peer's id and
  // nobody is woken.
  if (!peer->owner) {
    r.pending[peer->id].push_back(std::move(message));
    return true;
  }
  // Copied while locked, because another thread may erase the peer's record as soon as the mutex
  // is released.
  JSContext* owner = peer->owner;
  r.inboxes[owner].push_back(InboxEntry{InboxEntryKind::PortMessage, peer->id, std::move(message)});
  lock.unlock();
  NodeCompat::wake_context(owner);
  return true;
}

// A null `ctx` skips the ownership check, which is how a port in transit can be closed; a real
// context never matches its null owner.
bool close_port(int32_t port_id, JSContext* ctx) {
  WorkerPortRegistry& r = port_registry();
  std::vector<JSContext*> woken;
  std::vector<std::deque<Message>> parked;  // destroyed after the lock is released
  {
    std::lock_guard lock(r.mutex);
    MessagePortRecord* port = find_port(r, port_id);
    if (!port || port->closed || (ctx && port->owner != ctx)) return false;
    std::vector<int32_t> travelling;  // closed while no context holds them: nothing will ever remove them
    auto close_one = [&](MessagePortRecord& record) {
      record.closed = true;
      if (record.owner) {
        // The notice queues behind messages already in the inbox, so those are seen first. An
        // owned record stays in `ports`, marked closed, until remove_context erases it.
        r.inboxes[record.owner].push_back(InboxEntry{InboxEntryKind::PortClosed, record.id, {}});
        woken.push_back(record.owner);
      } else {
        travelling.push_back(record.id);
      }
    };
    close_one(*port);
    MessagePortRecord* peer = find_port(r, port->peer_id);
    if (peer && !peer->closed) close_one(*peer);
    // Erasing waits until both ends are closed, because `port` and `peer` point into the map.
    for (int32_t id : travelling) {
      if (auto it = r.pending.find(id); it != r.pending.end()) {
        parked.push_back(std::move(it->second));
        r.pending.erase(it);
      }
      r.ports.erase(id);
    }
  }
  wake_all(woken);
  return true;
}

bool set_port_ref(int32_t port_id, JSContext* ctx, bool ref) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  MessagePortRecord* port = find_port(r, port_id);
  if (!owned_open(port, ctx)) return false;
  port->ref = ref;
  return true;
}

bool port_has_ref(int32_t port_id, JSContext* ctx) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  MessagePortRecord* port = find_port(r, port_id);
  return owned_open(port, ctx) && port->ref;
}

bool set_broadcast_ref(int32_t channel_id, JSContext* ctx, bool ref) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.broadcast_channels.find(channel_id);
  if (it == r.broadcast_channels.end() || it->second.owner != ctx) return false;
  it->second.ref = ref;
  return true;
}

bool broadcast_has_ref(int32_t channel_id, JSContext* ctx) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.broadcast_channels.find(channel_id);
  return it != r.broadcast_channels.end() && it->second.owner == ctx && it->second.ref;
}

// Takes the whole queue in arrival order. Entries pushed afterwards start a new queue and wait for
// the next call.
std::deque<InboxEntry> take_inbox(JSContext* ctx) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.inboxes.find(ctx);
  if (it == r.inboxes.end()) return {};
  std::deque<InboxEntry> entries = std::move(it->second);
  r.inboxes.erase(it);
  return entries;
}

bool inbox_has_entries(JSContext* ctx) {
  if (!ctx) return false;
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.inboxes.find(ctx);
  return it != r.inboxes.end() && !it->second.empty();
}

// Works in stages because close_port takes the mutex itself. The first locked block collects, the
// closings in between notify peers in other contexts, and the second block removes what those
// closings left behind for `ctx`.
void remove_context(JSContext* ctx) {
  if (!ctx) return;
  WorkerPortRegistry& r = port_registry();
  std::vector<int32_t> owned;
  std::deque<InboxEntry> dropped_inbox;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& [id, port] : r.ports) {
      // Ports closed earlier are collected too: close_port returns false for them, and the final
      // loop erases their records.
      if (port.owner == ctx) owned.push_back(id);
    }
    if (auto it = r.inboxes.find(ctx); it != r.inboxes.end()) {
      dropped_inbox = std::move(it->second);
      r.inboxes.erase(it);
    }
    std::erase_if(r.broadcast_channels, [ctx](const auto& item) { return item.second.owner == ctx; });
  }
  dropped_inbox.clear();  // may close ports carried by undelivered messages
  for (int32_t id : owned) close_port(id, ctx);
  std::deque<InboxEntry> notices;
  std::vector<std::deque<Message>> parked;
  {
    // close_port has just queued PortClosed entries for this same context, which would otherwise
    // recreate its inbox for good.
    std::lock_guard lock(r.mutex);
    if (auto it = r.inboxes.find(ctx); it != r.inboxes.end()) {
      notices = std::move(it->second);
      r.inboxes.erase(it);
    }
    for (int32_t id : owned) {
      if (auto it = r.pending.find(id); it != r.pending.end()) {
        parked.push_back(std::move(it->second));
        r.pending.erase(it);
      }
      r.ports.erase(id);
    }
  }
}

bool detach_ports(const std::vector<int32_t>& ids, JSContext* ctx) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  if (!check_ports(r, ids, [ctx](const MessagePortRecord& port) { return port.owner == ctx; })) return false;
  for (int32_t id : ids) r.ports[id].owner = nullptr;
  return true;
}

// A port closed in transit has been erased, so one such id makes the whole list fail and no owner
// changes.
bool attach_ports(const std::vector<int32_t>& ids, JSContext* ctx) {
  WorkerPortRegistry& r = port_registry();
  bool moved = false;
  {
    std::lock_guard lock(r.mutex);
    if (!check_ports(r, ids, [](const MessagePortRecord& port) { return port.owner == nullptr; })) return false;
    for (int32_t id : ids) r.ports[id].owner = ctx;
    // Owner and parked messages change under one lock, so a concurrent post either parks before
    // this point or lands in the inbox behind the older messages.
    for (int32_t id : ids) {
      auto it = r.pending.find(id);
      if (it == r.pending.end()) continue;
      auto& inbox = r.inboxes[ctx];
      for (Message& message : it->second) {
        inbox.push_back(InboxEntry{InboxEntryKind::PortMessage, id, std::move(message)});
        moved = true;
      }
      r.pending.erase(it);  // holds only moved-from records now
    }
  }
  if (moved) NodeCompat::wake_context(ctx);
  return true;
}

int32_t register_broadcast_channel(const std::string& name, JSContext* owner) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  const int32_t id = r.next_id++;
  r.broadcast_channels[id] = BroadcastChannelRecord{id, name, owner, true};
  return id;
}

bool deliver_broadcast(int32_t sender_id, JSContext* ctx, const Message& message) {
  WorkerPortRegistry& r = port_registry();
  std::vector<JSContext*> woken;
  {
    std::lock_guard lock(r.mutex);
    auto sender = r.broadcast_channels.find(sender_id);
    if (sender == r.broadcast_channels.end() || sender->second.owner != ctx) return false;
    for (const auto& [id, channel] : r.broadcast_channels) {
      // Only the sending channel is skipped, by id. Another channel of the same name in the same
      // context gets its own copy.
      if (id == sender_id || channel.name != sender->second.name) continue;
      r.inboxes[channel.owner].push_back(InboxEntry{InboxEntryKind::BroadcastMessage, id, message.copy_value()});
      woken.push_back(channel.owner);
    }
  }
  wake_all(woken);
  return true;
}

// Broadcast entries already queued for the channel stay in its owner's inbox.
bool unregister_broadcast_channel(int32_t channel_id, JSContext* ctx) {
  WorkerPortRegistry& r = port_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.broadcast_channels.find(channel_id);
  if (it == r.broadcast_channels.end() || it->second.owner != ctx) return false;
  r.broadcast_channels.erase(it);
  return true;
}

}  // namespace NodeCompat::Qjs
