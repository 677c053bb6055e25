// The binding's own server behaviours against a real manager server.

#include <gtest/gtest.h>

#include "http_server_test_rig.h"
#include "http_test_context.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_native_binding.h"
#include "nodecompat/http/http_server_connection_hold.h"
#include "nodecompat/http/http_server_options.h"
#include "nodecompat/http/http_server_response_object.h"

namespace {

using namespace NodeCompat::Qjs;
using namespace http_testing;

// Sends a minimal GET and waits for the server's request-head event. The result can be null, so
// callers check it before using its ids.
const HttpEvent* send_get(ContextServer& server, RawClient& client, const std::string& path = "/") {
  client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return server.next(HttpEventType::ServerRequestHead);
}

// A request answered on a fresh connection. The server has one loop, which writes and closes
// in the order it was asked: once this answer has arrived, everything asked of the loop before
// it has reached its peer too, so what has not arrived by then was never sent.
void loop_caught_up(ContextServer& server) {
  RawClient marker(server.port);
  const HttpEvent* head = send_get(server, marker, "/marker");
  // A fatal check in a helper returns only from the helper. The calling test carries on, though it
  // is still marked as failed.
  ASSERT_NE(head, nullptr);
  ASSERT_TRUE(HttpMgr::EndServerResponse(head->responseId, "marker"));
  EXPECT_NE(marker.read_response().find("\r\n\r\nmarker"), std::string::npos);
}

// While a hold exists, an answer that was already accepted stays off the wire; when the hold's
// scope ends, it is sent.
TEST(HttpServerBinding, ConnectionHoldKeepsTheEndBackUntilGivenBack) {
  HttpContext node;
  ContextServer server(node.ctx);
  RawClient client(server.port);
  const HttpEvent* head = send_get(server, client);
  ASSERT_NE(head, nullptr);
  {
    // The inner scope matters: the hold is given back by its destructor at the closing brace, and
    // the read after it depends on that.
    ServerConnectionHold hold(head->serverId, head->connectionId, head->connectionGeneration);
    EXPECT_TRUE(hold.held());
    // A hold needs both the connection id and its generation to match. One generation too high, or
    // an id that is not in use, yields an object that holds nothing.
    ServerConnectionHold stale(head->serverId, head->connectionId, head->connectionGeneration + 1);
    EXPECT_FALSE(stale.held());
    ServerConnectionHold missing(head->serverId, head->connectionId + 100, 0);
    EXPECT_FALSE(missing.held());
    // Ending the response succeeds even under the hold; only the delivery is delayed.
    ASSERT_TRUE(HttpMgr::EndServerResponse(head->responseId, "held"));
    loop_caught_up(server);
    // The marker answer has already arrived on another connection, so silence here means the
    // response is being held, not that it is merely late.
    EXPECT_TRUE(client.quiet());
  }
  // The failed holds gave nothing back: the one real hold ends and the response goes out.
  EXPECT_NE(client.read_response().find("\r\n\r\nheld"), std::string::npos);
  cleanup_http_context(node.context);
}

// Follows sendDate through its stages: free to change before the head is sent, fixed to what the
// head said afterwards, and refused altogether once the response record is gone.
TEST(HttpServerBinding, SendDateBeforeAndAfterTheHead) {
  HttpContext node;
  ContextServer server(node.ctx);
  RawClient client(server.port);
  const HttpEvent* head = send_get(server, client);
  ASSERT_NE(head, nullptr);
  const int32_t id = head->responseId;
  // The script object is tied to the response by id and by the generations of the response and the
  // server, not by a pointer to a record.
  node.set_global("res", new_server_response_object(node.context, id, head->serverId, head->connectionId,
                                                    head->responseGeneration, head->serverGeneration));
  // Turns the setter's result into text, so that success and a thrown error can be compared in the
  // same way.
  const char* attempt = "(v => { try { res.sendDate = v; return 'set'; } catch (e) { return `${e.code}: ${e.message}`; } })";
  node.run(std::string("globalThis.attempt = ") + attempt);

  // The setter converts to a boolean: 0 is stored and read back as false.
  EXPECT_EQ(node.run("attempt(0) + ' ' + res.sendDate"), "set false");
  // An empty write is enough to send the head without ending the response, which puts the object
  // into its headers-sent state.
  ASSERT_TRUE(HttpMgr::WriteServerResponseWithToken(id, "").accepted);
  std::string sent = client.read_until("\r\n\r\n");
  EXPECT_EQ(sent.find("Date:"), std::string::npos) << sent;
  // Only a change the head contradicts is refused.
  EXPECT_EQ(node.run("attempt(false)"), "set");
  // 'yes' converts to true, which contradicts a head sent without a date. The trailing false shows
  // that the refused assignment did not change the stored value.
  EXPECT_EQ(node.run("attempt('yes') + ' ' + res.sendDate"),
            "ERR_HTTP_HEADERS_SENT: Cannot set sendDate after headers are sent to the client false");
  HttpMgr::DestroyServerResponse(id);
  // With the record removed there is no stored choice left: the getter falls back to true, and
  // even assigning false, which was accepted a moment ago, now fails.
  take_server_response_record(node.ctx, id, std::nullopt, std::nullopt);
  EXPECT_EQ(node.run("attempt(false) + ' ' + res.sendDate"),
            "ERR_HTTP_HEADERS_SENT: Cannot set sendDate after headers are sent to the client true");
  cleanup_http_context(node.context);
}

// Sets up one connection whose request was answered and one whose request is still waiting, then
// checks that closing idle connections ends only the first and closing all ends the second too.
TEST(HttpServerBinding, CloseIdleLeavesBusyConnectionsThatCloseAllEnds) {
  HttpContext node;
  ContextServer server(node.ctx);
  RawClient idle(server.port);
  const HttpEvent* first = send_get(server, idle);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(HttpMgr::EndServerResponse(first->responseId, "done"));
  // Reading the whole answer first makes sure this connection has finished its exchange and counts
  // as idle.
  EXPECT_NE(idle.read_response().find("done"), std::string::npos);
  RawClient busy(server.port);
  ASSERT_NE(send_get(server, busy), nullptr);

  // Indexing creates the script-side record if there is none, and the owner ties it to this
  // context before the close functions are made.
  http_thread_tables().http_servers[server.id].owner = node.ctx;
  // The last argument chooses the reach: false closes idle connections only, true closes the busy
  // ones as well.
  node.set_global("closeIdle", make_close_connections({node.context, server.id}, false));
  node.set_global("closeAll", make_close_connections({node.context, server.id}, true));
  EXPECT_EQ(node.run("closeIdle()"), "null");
  bool closed = false;
  idle.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
  // Waiting for the loop makes the next check meaningful: a close wrongly sent to the busy
  // connection would have reached it by now.
  loop_caught_up(server);
  EXPECT_TRUE(busy.quiet());
  // Called with an unrelated receiver to show that the function works from its captured context
  // and server id, not from this.
  EXPECT_EQ(node.run("closeAll.call({})"), "null");
  busy.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
  cleanup_http_context(node.context);
}

// After a CONNECT the socket belongs to script code. Reading has to resume a paused socket, and
// the final step has to close it only if the captured connection generation is still current.
TEST(HttpServerBinding, UpgradedSocketReadResumesAndFinalCloses) {
  HttpContext node;
  ContextServer server(node.ctx);
  RawClient client(server.port);
  client.send("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n");
  const HttpEvent* connect = server.next(HttpEventType::ServerConnect);
  ASSERT_NE(connect, nullptr);
  HttpServerEntry& entry = http_thread_tables().http_servers[server.id];
  entry.owner = node.ctx;
  // Registers the connection under its generation and response id, which the socket functions made
  // below are matched against.
  entry.connections[connect->connectionId] = {connect->connectionGeneration, connect->responseId, 0, {}};

  // The context stays empty here because the read function receives it separately. The final
  // functions take only the capture, so it is filled in for them below.
  UpgradedCapture capture{{}, server.id, connect->connectionId, connect->connectionGeneration};
  node.set_global("read", make_upgraded_socket_read(node.context, capture));
  UpgradedCapture stale = capture;
  stale.context = node.context;
  // Raising the generation by one imitates a socket object left over from an earlier connection
  // with the same id.
  stale.connectionGeneration += 1;
  node.set_global("staleFinal", make_upgraded_socket_final(stale));
  capture.context = node.context;
  node.set_global("final", make_upgraded_socket_final(capture));

  // Pausing has to come before the ping; otherwise the loop could read the bytes at once and there
  // would be nothing for read() to resume.
  ASSERT_TRUE(HttpMgr::PauseUpgradedSocket(connect->responseId));
  const int server_side = http_server_test::server_side_of(client);
  ASSERT_GE(server_side, 0);
  client.send("ping");
  // The ping is in the server's socket before the loop catches up, so a loop that were
  // reading would have taken it.
  EXPECT_TRUE(testing_support::eventually([&] { return client.unacknowledged() == 0; }));
  loop_caught_up(server);
  // The 4 bytes are the ping, still waiting in the server's own socket. Together with the missing
  // data event, this shows that the pause stops the reading itself and does not just hide the
  // event.
  EXPECT_EQ(http_server_test::unread_bytes(server_side), 4);
  EXPECT_EQ(server.next(HttpEventType::UpgradedSocketData, 0), nullptr);
  EXPECT_EQ(node.run("read()"), "null");
  const HttpEvent* data = server.next(HttpEventType::UpgradedSocketData);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->data, "ping");

  // A socket object of another connection generation leaves this connection open.
  node.run("globalThis.order = []; staleFinal(() => order.push('stale'))");
  // Gives a wrong close time to show up before the connection is checked. The stale callback still
  // has to run later, even though it closes nothing.
  loop_caught_up(server);
  EXPECT_TRUE(client.quiet());
  // Only returned is in the list, so callbacks do not run inside final() itself; they wait for the
  // job queue.
  EXPECT_EQ(node.run("final(() => order.push('final')); order.push('returned'); order.join()"), "returned");
  run_jobs(node.ctx);
  // Running the jobs calls both callbacks in the order they were queued, with the stale one first.
  EXPECT_EQ(node.run("order.join()"), "returned,stale,final");
  bool closed = false;
  client.read_to_close(60000, &closed);
  EXPECT_TRUE(closed);
  cleanup_http_context(node.context);
}

// Each accessor keeps two values apart: the one the script assigned, which is read back unchanged,
// and a whole number passed on to the native server.
TEST(HttpServerBinding, OptionAccessorsReadBackWhatWasAssigned) {
  HttpContext node;
  NodeCompat::HttpServerOptions options;
  const int32_t id = HttpMgr::CreateServer(node.ctx, options);
  http_thread_tables().http_servers[id].owner = node.ctx;
  qjs::Value object = node.eval("globalThis.server = {}; server");
  define_server_option_accessor(node.context, object.get(), id, "headersTimeout", 60000,
                                ServerOptionIndex::HeadersTimeout);
  define_server_option_accessor(node.context, object.get(), id, "maxRequestsPerSocket", 0,
                                ServerOptionIndex::MaxRequestsPerSocket);
  // There is no record for id 999, so no property is defined, which the 'timeout' in server check
  // below confirms.
  define_server_option_accessor(node.context, object.get(), 999, "timeout", 0, ServerOptionIndex::Timeout);
  // JSON leaves functions out, so the replacer turns the getter and setter into visible text.
  EXPECT_EQ(node.run("JSON.stringify(Object.getOwnPropertyDescriptor(server, 'headersTimeout'), "
                     "(k, v) => typeof v === 'function' ? 'fn' : v) + ' ' + ('timeout' in server)"),
            R"({"get":"fn","set":"fn","enumerable":true,"configurable":true} false)");
  EXPECT_EQ(node.run("server.headersTimeout"), "60000");

  struct Row {
    const char* assignment;
    const char* reads;
    int32_t headers_timeout;
    uint64_t max_requests;
  };
  // The native side gets 5000.9 as 5000 and 2.7 as 2. The string '5000', the negative -5,
  // 3000000000, which is above the int32 maximum of 2147483647, and Infinity all become 0 there,
  // while the script still reads back what it wrote.
  for (const Row& row : {Row{"server.headersTimeout = 5000.9", "5000.9", 5000, 0},
                         Row{"server.headersTimeout = '5000'", "5000", 0, 0},
                         Row{"server.headersTimeout = -5", "-5", 0, 0},
                         Row{"server.maxRequestsPerSocket = 2.7", "2.7", 0, 2},
                         Row{"server.maxRequestsPerSocket = 3000000000", "3000000000", 0, 0},
                         Row{"server.maxRequestsPerSocket = Infinity", "Infinity", 0, 0}}) {
    node.run(row.assignment);
    // The property is worked out from the assignment text, and only the matching native column is
    // compared; the other number in the row is not used.
    const std::string name = std::string(row.assignment).find("headers") != std::string::npos
                                 ? "headersTimeout"
                                 : "maxRequestsPerSocket";
    EXPECT_EQ(node.run("String(server." + name + ")"), row.reads) << row.assignment;
    NodeCompat::ServerSnapshot snapshot = HttpMgr::GetServerSnapshot(id);
    if (name == "headersTimeout") {
      EXPECT_EQ(snapshot.options.headersTimeout, row.headers_timeout) << row.assignment;
    } else {
      EXPECT_EQ(snapshot.options.maxRequestsPerSocket, row.max_requests) << row.assignment;
    }
  }
  // Once the record is gone the getter reads undefined and the setter does nothing.
  http_thread_tables().http_servers.erase(id);
  EXPECT_EQ(node.run("server.headersTimeout = 7; String(server.headersTimeout)"), "undefined");
  // The 0 was left by the earlier assignment of -5. Had the setter still worked, the native value
  // would now be 7.
  EXPECT_EQ(HttpMgr::GetServerSnapshot(id).options.headersTimeout, 0);
  cleanup_http_context(node.context);
}

}  // namespace
