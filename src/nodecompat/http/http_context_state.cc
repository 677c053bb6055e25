/*
 * Keeps the HTTP records that belong to script contexts and tears them down when a context ends.
 * Requests, servers, responses and caches sit in per-thread tables, so lookups there need no lock,
 * while server closes waiting to be handled sit in one process-wide list behind a mutex. The take
 * functions check owner and generation before they move a record out, so a stale id yields
 * nothing. Cleanup drains both stores for one context, or for the calling thread when no context
 * is given, and the last functions report whether a context still has HTTP work due.
 */
#include "nodecompat/http/http_context_state.h"

#include <mutex>
#include <utility>

#include "engine/context.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/http/http_layout_keepers.h"
#include "nodecompat/http/http_script_values.h"

namespace NodeCompat::Qjs {

namespace {

// Guards pending_server_closes, which all threads share, unlike the tables below.
std::mutex pending_closes_mutex;
std::vector<BoundJsValue> pending_server_closes;

// An absent token matches any generation. With held 5, a given 5 or no value passes, and a given 4
// fails.
bool token_matches(std::optional<uint64_t> given, uint64_t held) { return !given || *given == held; }

// The pointer refers to the map's own node: inserting other ids leaves it valid, erasing this id
// does not.
template <typename Entry>
Entry* find_in(std::map<int32_t, Entry>& table, int32_t id) {
  auto found = table.find(id);
  return found == table.end() ? nullptr : &found->second;
}

// Moves out the pending closes that `keep_if` rejects; the caller releases them unlocked.
template <typename Predicate>
std::vector<BoundJsValue> remove_pending_closes(Predicate take) {
  // Declared before the lock, so the values taken out outlive it and are destroyed only after the
  // mutex is free.
  std::vector<BoundJsValue> taken;
  std::lock_guard<std::mutex> lock(pending_closes_mutex);
  // Both lists keep the original order. With entries A, B, C and a predicate true only for B, B is
  // returned and A, C stay pending.
  std::vector<BoundJsValue> kept;
  for (BoundJsValue& entry : pending_server_closes) {
    (take(entry) ? taken : kept).push_back(std::move(entry));
  }
  pending_server_closes = std::move(kept);
  return taken;
}

// Yields null for an entry without a context, so callers must rule out a null ctx before
// comparing, or such entries would match it.
JSContext* engine_of(const BoundJsValue& entry) { return entry.context ? entry.context->ctx : nullptr; }

template <typename Table>
void erase_owned_by(Table& table, JSContext* ctx) {
  // Erasing invalidates the iterator, so the loop continues from the one that erase returns and
  // advances by hand only past kept entries.
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.owner == ctx) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

HttpThreadTables& http_thread_tables() {
  thread_local HttpThreadTables tables;
  return tables;
}

// Looks only in the calling thread's table and checks neither owner nor generation, unlike the
// take functions.
HttpResponseEntry* find_server_response_record(int32_t id) {
  return find_in(http_thread_tables().http_server_responses, id);
}
HttpServerEntry* find_server_record(int32_t id) { return find_in(http_thread_tables().http_servers, id); }
HttpRequestEntry* find_client_request_record(int32_t id) {
  return find_in(http_thread_tables().http_client_requests, id);
}

// Removes the record and hands it to the caller, or returns nullopt and changes nothing if the id
// is missing, belongs to another context or carries another generation.
std::optional<HttpRequestEntry> take_client_request_record(JSContext* ctx, int32_t id,
                                                           std::optional<uint64_t> generation, bool detach) {
  auto& table = http_thread_tables().http_client_requests;
  auto found = table.find(id);
  if (found == table.end() || found->second.owner != ctx || !token_matches(generation, found->second.generation)) {
    return std::nullopt;
  }
  // Moved out before the erase, which destroys the node; the steps below then work on the local
  // entry with the table already updated.
  HttpRequestEntry entry = std::move(found->second);
  table.erase(found);
  release_handle_token(ctx, HandleKind::HttpClientRequest, id, entry.generation);
  if (detach) detach_abort_listener(entry);
  return entry;
}

std::optional<HttpResponseEntry> take_server_response_record(JSContext* ctx, int32_t id,
                                                             std::optional<uint64_t> generation,
                                                             std::optional<uint64_t> server_generation) {
  auto& table = http_thread_tables().http_server_responses;
  auto found = table.find(id);
  if (found == table.end() || found->second.owner != ctx || !token_matches(generation, found->second.generation) ||
      !token_matches(server_generation, found->second.serverGeneration)) {
    return std::nullopt;
  }
  HttpResponseEntry entry = std::move(found->second);
  table.erase(found);
  // The request and response sides of one exchange share id and generation, so both handle tokens
  // are released here.
  release_handle_token(ctx, HandleKind::HttpServerResponse, id, entry.generation);
  release_handle_token(ctx, HandleKind::HttpServerRequest, id, entry.generation);
  return entry;
}

// Releases no handle token; the HttpServerRequest token goes when the response record with the
// same id is taken.
std::optional<HttpIncomingEntry> take_incoming_request_record(JSContext* ctx, int32_t id,
                                                              std::optional<uint64_t> generation,
                                                              std::optional<uint64_t> server_generation) {
  auto& table = http_thread_tables().http_incoming_requests;
  auto found = table.find(id);
  if (found == table.end() || found->second.owner != ctx || !token_matches(generation, found->second.generation) ||
      !token_matches(server_generation, found->second.serverGeneration)) {
    return std::nullopt;
  }
  HttpIncomingEntry entry = std::move(found->second);
  table.erase(found);
  return entry;
}

void add_pending_server_close(BoundJsValue server) {
  std::lock_guard<std::mutex> lock(pending_closes_mutex);
  pending_server_closes.push_back(std::move(server));
}

std::vector<BoundJsValue> take_pending_server_closes(JSContext* ctx) {
  // A null ctx would otherwise match the entries that have no context.
  if (!ctx) return {};
  return remove_pending_closes([ctx](const BoundJsValue& entry) { return engine_of(entry) == ctx; });
}

bool has_pending_server_close(JSContext* ctx) {
  std::lock_guard<std::mutex> lock(pending_closes_mutex);
  for (const BoundJsValue& entry : pending_server_closes) {
    if (engine_of(entry) == ctx) return true;
  }
  return false;
}

size_t pending_server_close_count() {
  std::lock_guard<std::mutex> lock(pending_closes_mutex);
  return pending_server_closes.size();
}

void cleanup_http_context(const std::shared_ptr<qjs::Context>& context) {
  JSContext* ctx = context ? context->ctx : nullptr;
  // Runs for a null ctx as well, before any table is touched.
  HttpMgr::ReleaseOwner(ctx);
  // Without a context only the entries of this thread's contexts go: another thread's
  // values may only be released on that thread.
  remove_pending_closes([ctx](const BoundJsValue& entry) {
    return ctx ? engine_of(entry) == ctx : entry.context && entry.context->onOwnerThread();
  });

  HttpThreadTables& tables = http_thread_tables();
  if (!ctx) {
    tables.http_client_requests.clear();
    tables.http_servers.clear();
    tables.http_server_responses.clear();
    tables.http_incoming_requests.clear();
    tables.http_early_deliveries.clear();
    tables.http_input_end_decisions.clear();
    tables.http_class_caches.clear();
    tables.http_keyed_methods.clear();
    tables.http_object_records.clear();
    tables.http_agent_objects.clear();
    // Another thread's contexts may be gone: their atoms are left to their runtimes.
    for (auto& [owner, atoms] : tables.http_atoms) atoms->forget();
    tables.http_atoms.clear();
    // Reset together with the table, so the remembered pair cannot outlive the entry it was taken
    // from.
    tables.last_atoms_context = nullptr;
    tables.last_atoms = nullptr;
    release_layout_keepers(nullptr);
    return;
  }
  erase_owned_by(tables.http_agent_objects, ctx);
  // Collected first, so no table changes while it is walked.
  std::vector<std::pair<int32_t, uint64_t>> requests;
  for (const auto& [id, entry] : tables.http_client_requests) {
    if (entry.owner == ctx) requests.emplace_back(id, entry.generation);
  }
  // Goes through the take function so that each handle token is released too; false leaves the
  // abort listener alone. The generation makes the call skip an id that has since been reused.
  for (const auto& [id, generation] : requests) take_client_request_record(ctx, id, generation, false);
  erase_owned_by(tables.http_servers, ctx);
  struct ResponseKey {
    int32_t id;
    uint64_t generation;
    uint64_t serverGeneration;
  };
  std::vector<ResponseKey> responses;
  for (const auto& [id, entry] : tables.http_server_responses) {
    if (entry.owner == ctx) responses.push_back({id, entry.generation, entry.serverGeneration});
  }
  // Passing both generations removes exactly the records collected above; one that has gone in the
  // meantime gives nullopt and is skipped.
  for (const ResponseKey& key : responses) {
    take_server_response_record(ctx, key.id, key.generation, key.serverGeneration);
  }
  erase_owned_by(tables.http_incoming_requests, ctx);
  erase_owned_by(tables.http_early_deliveries, ctx);
  tables.http_input_end_decisions.erase(ctx);
  tables.http_class_caches.erase(ctx);
  tables.http_keyed_methods.erase(ctx);
  tables.http_object_records.erase(ctx);
  // Destroys this context's atoms entry without the forget() call that the branch for no context
  // makes.
  tables.http_atoms.erase(ctx);
  tables.last_atoms_context = nullptr;
  tables.last_atoms = nullptr;
  release_layout_keepers(ctx);
}

// True if a server close, a non-empty set of input-end decisions or a manager event is waiting for
// ctx. The decisions are read from the calling thread's table, so call this on the thread that
// runs ctx.
bool http_has_pending_work(JSContext* ctx) {
  if (!ctx) return false;
  if (has_pending_server_close(ctx)) return true;
  const auto& decisions = http_thread_tables().http_input_end_decisions;
  // An entry can remain with nothing in it, so its presence alone does not count as work.
  if (auto due = decisions.find(ctx); due != decisions.end() && !due->second.empty()) return true;
  return HttpMgr::HasPendingEvents(ctx);
}

int64_t http_next_timeout_ms(JSContext* ctx) {
  // The largest value stands for no deadline, so taking a minimum with other timeouts leaves those
  // unchanged.
  if (!ctx) return INT64_MAX;
  return HttpMgr::NextTimeoutMs(ctx);
}

}  // namespace NodeCompat::Qjs
