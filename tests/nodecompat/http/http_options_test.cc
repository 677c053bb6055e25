/*
 * Feeds option values written as JavaScript source to the agent, server and listen-port readers,
 * and compares what comes back with expected text. A table case is evaluated in the test's
 * HttpContext, handed to the reader inside node.thrown, and judged by one string: the printed
 * result if nothing was thrown, or else the error as name, code and message joined by bars. The
 * two field printers flatten a parsed struct into that string, so their field order and the table
 * rows have to change together. The snapshot test goes the other way, from a native struct to a
 * script object.
 */
#include <gtest/gtest.h>

#include "http_test_context.h"
#include "nodecompat/http/http_agent_options.h"
#include "nodecompat/http/http_server_options.h"

namespace {

using namespace NodeCompat::Qjs;
using NodeCompat::HttpAgentOptions;
using NodeCompat::HttpAgentSnapshot;
using NodeCompat::HttpServerOptions;
using http_testing::HttpContext;

// Prints the fields in the fixed order the table rows below rely on. keepAlive comes out as 0 or
// 1, and an absent socket limit as -1, so an untouched struct reads "0 -1 -1 256 lifo 1000 0
// 1000".
std::string agent_fields(const HttpAgentOptions& o) {
  return std::to_string(o.keepAlive) + " " + std::to_string(o.maxSockets) + " " + std::to_string(o.maxTotalSockets) +
         " " + std::to_string(o.maxFreeSockets) + " " + (o.scheduling ? "lifo" : "fifo") + " " +
         std::to_string(o.keepAliveMsecs) + " " + std::to_string(o.timeout) + " " +
         std::to_string(o.agentKeepAliveTimeoutBuffer);
}

// Covers defaults, conversion and refusal in one table. The socket counts are strict, while the
// millisecond options convert first: 1.9 becomes 1, the string '7' becomes 7, and both NaN and
// 'abc' become 0.
TEST(HttpAgentOptions, ReadInOrderWithNodeCodes) {
  HttpContext node;
  struct Case {
    const char* options;
    const char* outcome;
  };
  // Infinity and 2 ** 64 both end up as -1, the native form of no limit. A scheduling value that
  // is not a string, such as 5, is ignored and leaves lifo, but a string has to match exactly, so
  // 'FIFO' is refused. Timeouts go up to 2147483647, the largest int32, and one more is out of
  // range.
  for (const Case& c : std::vector<Case>{
           {"{}", "0 -1 -1 256 lifo 1000 0 1000"},
           {"{keepAlive: 'yes', maxSockets: Infinity, maxTotalSockets: 10, maxFreeSockets: 2 ** 64, scheduling: 'fifo'}",
            "1 -1 10 -1 fifo 1000 0 1000"},
           {"{keepAliveMsecs: 1.9, timeout: 'abc', agentKeepAliveTimeoutBuffer: '7', scheduling: 5}",
            "0 -1 -1 256 lifo 1 0 7"},
           {"{keepAliveMsecs: NaN, timeout: 2147483647}", "0 -1 -1 256 lifo 0 2147483647 1000"},
           {"{maxSockets: 0}", "RangeError|ERR_OUT_OF_RANGE|maxSockets must be a positive integer or Infinity"},
           {"{maxFreeSockets: 2.5}", "RangeError|ERR_OUT_OF_RANGE|maxFreeSockets must be a positive integer or Infinity"},
           {"{keepAliveMsecs: -1}", "RangeError|ERR_OUT_OF_RANGE|keepAliveMsecs must be a non-negative integer"},
           {"{timeout: 2147483648}", "RangeError|ERR_OUT_OF_RANGE|timeout must be a non-negative integer"},
           {"{agentKeepAliveTimeoutBuffer: Symbol()}",
            "RangeError|ERR_OUT_OF_RANGE|agentKeepAliveTimeoutBuffer must be a non-negative integer"},
           {"{scheduling: 'FIFO'}", "TypeError|ERR_INVALID_ARG_VALUE|scheduling must be 'fifo' or 'lifo'"},
           // The first bad option in reading order is the one reported.
           {"{scheduling: 'x', maxSockets: 0}", "RangeError|ERR_OUT_OF_RANGE|maxSockets must be a positive integer or Infinity"}}) {
    // The parentheses make the engine read {...} as an object literal; a bare {} would be parsed
    // as an empty block.
    qjs::Value options = node.eval(std::string("(") + c.options + ")");
    std::string fields;
    // fields is assigned only if the parser returns, so it stays empty when the call throws.
    std::string error = node.thrown([&] { fields = agent_fields(parse_agent_options(node.ctx, options.get())); });
    // One outcome column serves both kinds of row: the text "no throw" selects the printed fields,
    // and anything else is itself the error to compare.
    EXPECT_EQ(error == "no throw" ? fields : error, c.outcome) << c.options;
  }
}

// A native limit of -1 has to reach scripts as the number 2 ** 64, while an ordinary limit such as
// 4 passes through unchanged.
TEST(HttpAgentOptions, SnapshotShowsNoLimitAsTwoToThe64) {
  HttpContext node;
  // maxTotalSockets is deliberately left unset here: the check below still expects 2 ** 64 for it,
  // so the struct's default has to mean no limit as well.
  HttpAgentSnapshot snapshot;
  snapshot.id = 3;
  snapshot.generation = 9;
  snapshot.scheduling = 0;
  snapshot.maxSockets = -1;
  snapshot.maxFreeSockets = 4;
  snapshot.totalSockets = 3;
  snapshot.originCount = 2;
  snapshot.origins = {{"a:80:", 1, 0, 1}, {"b:81:", 0, 2, 2}};
  node.set_global("s", make_agent_snapshot_object(node.ctx, snapshot));
  // Object.keys lists string keys in the order they were created, so this pins both the set of
  // properties and the order in which the builder defines them.
  EXPECT_EQ(node.run("Object.keys(s).join()"),
            "id,generation,destroyed,keepAlive,scheduling,maxSockets,maxTotalSockets,maxFreeSockets,activeSockets,"
            "freeSockets,totalSockets,queuedRequests,originCount,timeout,keepAliveMsecs,origins");
  // The numeric scheduling 0 becomes the word fifo. JSON.stringify also fixes the key order inside
  // each origin record, and the origins keep the order of the native list.
  EXPECT_EQ(node.run("[s.maxSockets === 2 ** 64, s.maxTotalSockets === 2 ** 64, s.maxFreeSockets, s.scheduling, "
                     "JSON.stringify(s.origins)].join(' ')"),
            R"(true true 4 fifo [{"origin":"a:80:","activeSockets":1,"freeSockets":0,"totalSockets":1},)"
            R"({"origin":"b:81:","activeSockets":0,"freeSockets":2,"totalSockets":2}])");
}

// Prints the fields in the order the server table expects. The last two flags have no space
// between them: "01" means requestCert is off and rejectUnauthorized is on.
std::string server_fields(const HttpServerOptions& o) {
  std::string text = std::to_string(o.requestTimeout) + " " + std::to_string(o.headersTimeout) + " " +
                     std::to_string(o.timeout) + " " + std::to_string(o.keepAliveTimeout) + " " +
                     std::to_string(o.keepAliveTimeoutBuffer) + " " + std::to_string(o.connectionsCheckingInterval) +
                     " " + std::to_string(o.maxRequestsPerSocket) + " " + std::to_string(o.https) + " " +
                     std::to_string(o.requestCert) + std::to_string(o.rejectUnauthorized);
  return text;
}

// Shows how the plain http reader fills in defaults and how the timeouts depend on one another.
// Unlike the agent's millisecond options, the string '5' and the fraction 1.5 are refused here and
// not converted.
TEST(HttpServerOptions, TimeoutsAndTheirRules) {
  HttpContext node;
  struct Case {
    const char* options;
    const char* outcome;
  };
  // An omitted headersTimeout is 60000 but gives way to a smaller requestTimeout: 10000 yields
  // 10000, and 0 yields 0. An explicit headersTimeout above a nonzero requestTimeout is an error,
  // as with 20000 over 10000, yet 90000 is accepted beside a requestTimeout of 0. An undefined
  // member counts as absent, and undefined or null in place of the whole object gives all the
  // defaults.
  for (const Case& c : std::vector<Case>{
           {"undefined", "300000 60000 0 5000 1000 30000 0 0 01"},
           {"null", "300000 60000 0 5000 1000 30000 0 0 01"},
           {"{requestTimeout: 10000}", "10000 10000 0 5000 1000 30000 0 0 01"},
           {"{requestTimeout: 0}", "0 0 0 5000 1000 30000 0 0 01"},
           {"{requestTimeout: undefined}", "300000 60000 0 5000 1000 30000 0 0 01"},
           {"{requestTimeout: 0, headersTimeout: 90000, keepAliveTimeout: 0, timeout: 2147483647, maxRequestsPerSocket: 3}",
            "0 90000 2147483647 0 1000 30000 3 0 01"},
           // TLS keys given to http.createServer are not read.
           {"{ciphers: 'x', cert: 5, requestCert: 'yes'}", "300000 60000 0 5000 1000 30000 0 0 01"},
           {"{requestTimeout: 10000, headersTimeout: 20000}",
            "RangeError|ERR_OUT_OF_RANGE|headersTimeout must be less than or equal to requestTimeout"},
           {"{timeout: '5'}", "TypeError|ERR_INVALID_ARG_TYPE|The \"timeout\" option must be of type number"},
           {"{timeout: 1.5}", "RangeError|ERR_OUT_OF_RANGE|The value of \"timeout\" is out of range"},
           {"{timeout: -1}", "RangeError|ERR_OUT_OF_RANGE|The value of \"timeout\" is out of range"},
           {"{timeout: 2147483648}", "RangeError|ERR_OUT_OF_RANGE|The value of \"timeout\" is out of range"},
           {"{connectionsCheckingInterval: 0}",
            "RangeError|ERR_OUT_OF_RANGE|connectionsCheckingInterval must be greater than 0"},
           {"'opts'", "TypeError|ERR_INVALID_ARG_TYPE|HTTP Server options must be an object"}}) {
    qjs::Value options = node.eval(std::string("(") + c.options + ")");
    std::string fields;
    // The final false asks for plain http rules, which is why the row with a numeric cert passes
    // here although the same value is a type error in the https test.
    std::string error = node.thrown([&] { fields = server_fields(parse_server_options(node.ctx, options.get(), false)); });
    EXPECT_EQ(error == "no throw" ? fields : error, c.outcome) << c.options;
  }
}

// With the https flag set, certificate material is gathered into single strings and unsupported
// options are refused. The first half checks one accepted object, the second a table of errors.
TEST(HttpServerOptions, HttpsMaterialRefusalsAndSniContexts) {
  HttpContext node;
  // The evaluated object is a temporary that lives until the end of this full statement, so the
  // borrowed value from get() stays valid for the whole parse.
  HttpServerOptions tls = parse_server_options(
      node.ctx,
      node.eval("({cert: ['A', 'B\\n', 'C'], key: new Uint8Array([75, 69, 89]), ca: [], requestCert: true, "
                "rejectUnauthorized: false, sniContexts: {'Example.TEST': {cert: 'c1', key: 'k1'}, b: {ca: ['x', ['y']]}}})")
          .get(),
      true);
  // Array entries are joined with one newline between them. 'B\n' already ends in one and gets no
  // second, so the result has no blank line.
  EXPECT_EQ(tls.cert, "A\nB\nC");
  // The bytes 75, 69 and 89 are the characters K, E and Y: a Uint8Array is taken as raw text.
  EXPECT_EQ(tls.key, "KEY");
  EXPECT_EQ(tls.ca, "");
  EXPECT_TRUE(tls.https && tls.requestCert && !tls.rejectUnauthorized);
  // A fatal check, because the lines below index the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(tls.sniContexts.size(), 2u);
  // Host names are stored in lower case, which is also what makes the duplicate check in the table
  // below ignore case.
  EXPECT_EQ(tls.sniContexts[0].servername, "example.test");
  EXPECT_EQ(tls.sniContexts[0].cert, "c1");
  // The nested array is flattened: ['x', ['y']] joins to x, a newline, then y.
  EXPECT_EQ(tls.sniContexts[1].ca, "x\ny");

  struct Case {
    const char* options;
    const char* error;
  };
  // Unsupported options are refused for being present, even with the value null as for
  // pskIdentityHint. One bad element spoils a whole ca array, and 'A.test' and 'a.TEST' collide
  // once lowered. An empty array is not accepted as sniContexts, although it is an object in
  // JavaScript.
  for (const Case& c : std::vector<Case>{
           {"{ciphers: 'x'}", "Error|ERR_NOT_SUPPORTED|NodeCompat libhv backend does not support https.createServer option ciphers"},
           {"{pskIdentityHint: null}",
            "Error|ERR_NOT_SUPPORTED|NodeCompat libhv backend does not support https.createServer option pskIdentityHint"},
           {"{cert: 5}", "TypeError|ERR_INVALID_ARG_TYPE|cert must be a string, Buffer, Uint8Array, or an array of them"},
           {"{ca: ['ok', {}]}", "TypeError|ERR_INVALID_ARG_TYPE|ca must be a string, Buffer, Uint8Array, or an array of them"},
           {"{requestCert: 1}", "TypeError|ERR_INVALID_ARG_TYPE|requestCert must be a boolean"},
           {"{SNICallback() {}}",
            "Error|ERR_NOT_SUPPORTED|NodeCompat libhv backend does not support https.createServer dynamic SNICallback; use "
            "static sniContexts"},
           {"{sniContexts: []}", "TypeError|ERR_INVALID_ARG_TYPE|sniContexts must be an object"},
           {"{sniContexts: {a: 'x'}}", "TypeError|ERR_INVALID_ARG_TYPE|each sniContexts entry must be an object"},
           {"{sniContexts: {'': {}}}", "TypeError|ERR_INVALID_ARG_VALUE|sniContexts hostnames must not be empty"},
           {"{sniContexts: {'A.test': {}, 'a.TEST': {}}}",
            "TypeError|ERR_INVALID_ARG_VALUE|sniContexts contains duplicate case-insensitive hostnames"}}) {
    qjs::Value options = node.eval(std::string("(") + c.options + ")");
    // The parsed result is dropped because each row here expects an error; a row that parsed would
    // show up as "no throw".
    EXPECT_EQ(node.thrown([&] { parse_server_options(node.ctx, options.get(), true); }), c.error) << c.options;
  }
}

// A port may be a number or a string holding one. Other types give a TypeError, while a number or
// string that is no whole port from 0 to 65535 gives a RangeError.
TEST(HttpServerOptions, ListenPorts) {
  HttpContext node;
  struct Case {
    const char* value;
    const char* outcome;
  };
  // The empty string counts as port 0. '80a' is refused as a whole and not cut down to 80, and NaN
  // is a number by type, so it fails on range and not on type.
  for (const Case& c : std::vector<Case>{
           {"8080", "8080"}, {"'8080'", "8080"}, {"''", "0"}, {"0", "0"}, {"65535", "65535"},
           {"65536", "RangeError|ERR_SOCKET_BAD_PORT|port should be >= 0 and < 65536"},
           {"-1", "RangeError|ERR_SOCKET_BAD_PORT|port should be >= 0 and < 65536"},
           {"1.5", "RangeError|ERR_SOCKET_BAD_PORT|port should be >= 0 and < 65536"},
           {"NaN", "RangeError|ERR_SOCKET_BAD_PORT|port should be >= 0 and < 65536"},
           {"'80a'", "RangeError|ERR_SOCKET_BAD_PORT|port should be >= 0 and < 65536"},
           {"true", "TypeError|ERR_INVALID_ARG_TYPE|The \"port\" argument must be of type number or string"},
           {"null", "TypeError|ERR_INVALID_ARG_TYPE|The \"port\" argument must be of type number or string"}}) {
    qjs::Value value = node.eval(std::string("(") + c.value + ")");
    std::string port;
    std::string error = node.thrown([&] { port = std::to_string(validate_listen_port(node.ctx, value.get(), "port")); });
    EXPECT_EQ(error == "no throw" ? port : error, c.outcome) << c.value;
  }
  // The last argument is only the name put into the message, so callers can say where the port
  // came from. JS_TRUE is an immediate value with no reference to release.
  EXPECT_EQ(node.thrown([&] { validate_listen_port(node.ctx, JS_TRUE, "options.port"); }),
            "TypeError|ERR_INVALID_ARG_TYPE|The \"options.port\" argument must be of type number or string");
}

}  // namespace
