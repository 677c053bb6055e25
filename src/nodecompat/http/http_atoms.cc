#include "nodecompat/http/http_atoms.h"

#include <iterator>

#include "engine/value.h"
#include "nodecompat/http/http_context_state.h"

namespace NodeCompat::Qjs {

namespace {

constexpr const char* kAtomNames[] = {
    "_read",       "method",      "url",          "httpVersion",   "httpVersionMajor", "httpVersionMinor",
    "complete",    "aborted",     "upgrade",      "headers",       "headersDistinct",  "rawHeaders",
    "trailers",    "trailersDistinct", "rawTrailers", "statusCode", "statusMessage",   "headersSent",
    "finished",    "strictContentLength", "sendDate", "req",         "res",              "socket",
    "connection",  "once",
    "setHeader",     "getHeader",       "hasHeader",      "getHeaderNames", "getRawHeaderNames", "getHeaders",
    "removeHeader",  "appendHeader",    "setHeaders",     "addTrailers",    "writeContinue",     "writeProcessing",
    "writeEarlyHints", "_validateWrite", "_validateEnd",  "_write",         "writeHead",         "writeHeader",
    "flushHeaders",  "_final",          "_destroy"};
static_assert(std::size(kAtomNames) == static_cast<size_t>(HttpAtom::Count));

}  // namespace

HttpAtomTable::HttpAtomTable(JSContext* ctx) : ctx_(ctx) {
  size_t made = 0;
  for (; made < std::size(kAtomNames); ++made) {
    atoms_[made] = JS_NewAtom(ctx, kAtomNames[made]);
    if (atoms_[made] == JS_ATOM_NULL) break;
  }
  if (made == std::size(kAtomNames)) return;
  while (made > 0) JS_FreeAtom(ctx, atoms_[--made]);
  throw qjs::exception(ctx);
}

HttpAtomTable::~HttpAtomTable() {
  for (JSAtom atom : atoms_) JS_FreeAtom(ctx_, atom);
}

const HttpAtomTable& http_atoms(JSContext* ctx) {
  auto& tables = http_thread_tables().http_atoms;
  if (auto found = tables.find(ctx); found != tables.end()) return *found->second;
  auto table = std::make_unique<HttpAtomTable>(ctx);
  return *tables.emplace(ctx, std::move(table)).first->second;
}

}  // namespace NodeCompat::Qjs
