#pragma once

// The script-side state of the http natives: one record per client request, server
// response, server and early-delivered incoming request, and the holders of script values
// that outlive a native call. Every record lives on the script thread of its owner
// context; the per-thread tables that hold them are in http_context_state.h.

#include <quickjs.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/qjs_fwd.h"
#include "engine/value.h"

namespace NodeCompat {
struct HttpEvent;
}

namespace NodeCompat::Qjs {

// A held script value with the shared context that keeps it valid. Releasing frees the
// value first, then drops the context reference (member order does it).
struct BoundJsValue {
  std::shared_ptr<qjs::Context> context;
  qjs::Value value;
};

// A shared context and two held values: a callback and the error it is to get (or a
// resolve and a reject function). Released second, first, then the context.
struct JsCallbackPair {
  std::shared_ptr<qjs::Context> context;
  qjs::Value first;
  qjs::Value second;
};

// One header as a script set it.
struct HttpHeaderRecord {
  std::string rawName;              // the name with the letter case the script used
  std::vector<std::string> values;  // one text per header line
  bool array = false;               // the script gave an array
  qjs::Value value;                 // what the script gave, for getHeader; undefined when made natively
};

// Ordered header list: at most one item per lower-case name, an item keeps its place
// when its record is replaced.
using HeaderEntryList = std::vector<std::pair<std::string, HttpHeaderRecord>>;
// Header table: lower-case name to record.
using HeaderTable = std::unordered_map<std::string, HttpHeaderRecord>;
// Header name to its list of values.
using HeaderValuesMap = std::unordered_map<std::string, std::vector<std::string>>;
// (name, value) pairs in the order they were added.
using RawHeaderList = std::vector<std::pair<std::string, std::string>>;
// A header name (as the script spelled it) to one value text.
using HeaderMap = std::map<std::string, std::string>;

// Keys of `writeCallbacks` above every write id the manager hands out (32 bits): writes it
// refused, waiting for the response.
constexpr uint64_t kRefusedWriteBase = uint64_t{1} << 32;

// The script-side state of one client request, under its id in `http_client_requests`.
struct HttpRequestEntry {
  int32_t id = 0;
  uint64_t generation = 0;  // also the token of its keep-alive handle (kind 6)
  JSContext* owner = nullptr;
  qjs::Value request;
  qjs::Value response;  // undefined until the response head arrives
  qjs::Value callback;  // only when it is a function
  qjs::Value socket;    // set by onSocket
  qjs::Value signal;
  qjs::Value abortListener;
  HeaderTable headers;
  std::vector<std::string> headerNames;         // lower-case, first-set order, each once
  std::map<uint64_t, qjs::Value> writeCallbacks;  // write id to callback
  qjs::Value finalCallback;
  bool joinDuplicateHeaders = false;
  bool needDrain = false;
  bool closed = false;  // the pending callbacks were failed
  bool socketAssigned = false;
  bool connectEmitted = false;
  bool https = false;
  bool bodyStarted = false;
  // Socket and completion state as the dispatch last delivered it.
  bool connected = false;
  bool socketClosed = false;
  bool finished = false;
  bool endCalled = false;  // the stream's final hook ran
  // Writes and an end the manager refused because the exchange finished before the script
  // heard of its response: they complete when the response comes after the whole body went
  // out (or ends over a pooled connection), never when the answer cut the body short, and
  // fail with the request when it fails instead.
  uint64_t refusedWrites = 0;
  bool endRefused = false;
  // The response ended: whether its connection went back to the pool, and whether the
  // request's 'close' is already out (its socket closed before the script read the end).
  bool responseEnded = false;
  bool keepSocket = false;
  bool bodyWhole = false;  // the whole body had gone out when the response came
  bool closeEmitted = false;
  // The peer ended the connection's data: the socket's 'end' is out, and its close needs no
  // end of ours first.
  bool peerEnded = false;
  // The response ended before the body went out: the body goes on, and the request stays
  // until the connection closes or fails under it. That outcome waits for the script to see
  // the response's end (endSeen), then closes the request.
  bool bodyPending = false;
  bool answerCloses = false;  // the connection does not outlive the exchange
  bool endSeen = false;
  std::shared_ptr<const HttpEvent> bodyOutcome;
  // The connection closed after its response ended, while the script still reads that
  // response: the socket closes after the response and the request.
  bool closeAfterResponse = false;
};

// The script-side state of one server response, under its id in `http_server_responses`.
struct HttpResponseEntry {
  int32_t id = 0;
  uint64_t generation = 0;  // token of its keep-alive handles (kinds 13 and 14)
  uint64_t serverGeneration = 0;
  JSContext* owner = nullptr;
  qjs::Value response;
  qjs::Value request;
  int32_t serverId = 0;
  int32_t connectionId = 0;
  std::unordered_map<std::string, std::string> joinedHeaders;  // lower-case name to the text sent
  HeaderValuesMap listHeaders;                                  // headers set from an array
  std::unordered_map<std::string, std::string> rawNames;       // lower-case name to raw name
  std::vector<std::string> rawNameOrder;                        // lower-case names in first-set order
  std::unordered_map<std::string, std::string> trailers;
  std::map<uint64_t, qjs::Value> writeCallbacks;  // write token to callback
  qjs::Value finalCallback;
  // What the response holds back until the script that wrote it is done, so that an end in
  // that script sends head and body in one write, with a length: nothing, the head writeHead
  // gave, or a first body chunk (after its head, given or implicit).
  enum class Held { Nothing, Head, Chunk };
  Held held = Held::Nothing;
  std::string heldChunk;
  // The held chunk's write callback: it learns how the write that takes the chunk went.
  qjs::Value heldCallback;
  bool headGiven = false;     // writeHead gave the head: a body that ends with it still goes chunked
  uint64_t bytesValidated = 0;
  bool ended = false;  // ended or destroyed
  bool sendDate = true;
  // The manager already answered the request (over the connection's request limit) or the
  // connection is gone: the script's own answer is kept here and never reaches the wire.
  bool dropped = false;
  bool connectionGone = false;
};

// A connection of a server that a script handles as an upgraded socket.
struct UpgradedSocketEntry {
  uint64_t generation = 0;
  int32_t upgradedSocketId = 0;  // 0 while the connection is not upgraded
  uint64_t upgradeToken = 0;
  qjs::Value socket;
};

// The script-side state of one http server, under its id in `http_servers`.
struct HttpServerEntry {
  int32_t id = 0;
  uint64_t generation = 0;  // token of its keep-alive handle (kind 10); 0 until known
  JSContext* owner = nullptr;
  bool ref = true;
  bool active = false;
  bool https = false;
  bool upgradeListened = false;  // as last told to the manager
  qjs::Value server;
  std::unordered_map<std::string, qjs::Value> optionValues;
  std::unordered_map<int32_t, UpgradedSocketEntry> connections;
};

// A server request whose head was delivered before its body, under its response id in
// `http_incoming_requests`.
struct HttpIncomingEntry {
  int32_t responseId = 0;
  int32_t serverId = 0;
  int32_t connectionId = 0;
  uint64_t generation = 0;
  uint64_t serverGeneration = 0;
  JSContext* owner = nullptr;
  qjs::Value request;
  bool readPaused = false;    // a full body stream stopped the connection's reading
  bool responseDone = false;  // its response finished first: the rest of the body is let through
};

// The classes and functions the http class text produces, cached per context.
// The private keys an object of one kind carries (the generation's is undefined for a kind
// whose natives need none), then the natives its kind shares, in the order its maker
// defines them.
struct KeyedMethodSet {
  qjs::Value idKey;
  qjs::Value generationKey;
  std::vector<qjs::Value> methods;
};

struct HttpClassCache {
  static constexpr int kSlots = 8;
  JSContext* owner = nullptr;
  qjs::Value values[kSlots];
  // Made once per context and shared by every message: the `_read` of bodies the dispatch
  // pushes, and the dispatch's evaluated listeners by their source text.
  qjs::Value nullRead;
  std::unordered_map<const char*, qjs::Value> evaluatedListeners;
};

// The natives every object of one kind shares in a context, with the private keys of the ids
// they act on: made with the first object of the kind, kept until the context's teardown.
struct HttpKeyedMethods {
  KeyedMethodSet serverResponse;
  KeyedMethodSet clientRequest;
  KeyedMethodSet clientSocket;
  KeyedMethodSet clientResponse;
};

// The native-made objects every request makes again, as records (engine/record_copies.h) of
// the first one of each kind a context made: the next starts as a copy of its record.
enum class HttpRecordKind : size_t { IncomingMessage = 0, ServerResponse = 1 };
struct HttpObjectRecords {
  std::array<qjs::Value, 2> records;
};

}  // namespace NodeCompat::Qjs
