/*
 * Checks outgoing HTTP requests at three depths: splitting a URL, turning call arguments into a
 * normalized request, and driving whole requests from script in a JavaScript context. Scripts hand
 * their outcome back as text, often JSON, so that one table row can hold a call and all it should
 * lead to. Listeners and callbacks run as queued jobs, so a test starts the action, runs the jobs
 * and only then reads the log the script kept. Lookup failures are read from the manager's event
 * queue instead, by context. Requests also sit in a shared table, which has to be empty again once
 * they have failed or been destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http_test_context.h"
#include "nodecompat/http_mgr/http_mgr.h"
#include "nodecompat/core/loop_state.h"
#include "nodecompat/http/http_client_request.h"
#include "nodecompat/http/http_context_state.h"
#include "nodecompat/http/http_request_arguments.h"
#include "support/eventually.h"

namespace {

using namespace NodeCompat::Qjs;
using NodeCompat::HttpEvent;
using NodeCompat::HttpEventType;
using NodeCompat::HttpMgr;
using http_testing::HttpContext;

using http_testing::run_jobs;

// A context with the module natives `request` and `get` as globals. Requests are made with
// a lookup that never answers unless a test says so, so nothing leaves the machine and each
// request waits where the test can see it.
struct RequestContext : HttpContext {
  // Both natives get the same protocol and differ in the last flag, which is true for get. hold
  // keeps the host, options and callback in lookupCall and never calls back, so a request given it
  // stays pending. uncaught collects the errors no listener took.
  RequestContext(const char* protocol = "http:") {
    set_global("request", make_client_request_native({context, protocol, -1}, false));
    set_global("get", make_client_request_native({context, protocol, -1}, true));
    run("globalThis.hold = (host, options, cb) => { globalThis.lookupCall = [host, options, cb]; }; "
        "globalThis.uncaught = []; process.on('uncaughtException', e => uncaught.push(String(e && e.message || e))); 0");
  }
  // Runs before the base class is destroyed, while the context these two calls need still exists.
  // What the manager holds for this context is released here, so a later test does not meet it.
  ~RequestContext() {
    cleanup_http_context(context);
    HttpMgr::ReleaseOwner(ctx);
  }
  NormalizedRequest normalize(const std::string& args_expression, const char* protocol = "http:") {
    qjs::Value array = eval(args_expression);
    std::vector<qjs::Value> args;
    int32_t count = 0;
    JS_ToInt32(ctx, &count, array["length"].get());
    // JS_GetPropertyUint32 returns a reference the caller owns, which is handed to the Value.
    for (int32_t i = 0; i < count; ++i) args.emplace_back(ctx, JS_GetPropertyUint32(ctx, array.get(), i));
    return normalize_request_arguments(context, args, protocol);
  }
  // The client errors the manager queued for this context, as "code|message" lines.
  std::string client_errors(int wait_ms = 60000) {
    std::string out;
    // Polls until a round has brought at least one client error, or the time is up and the result
    // is empty. Events of other kinds met on the way are dropped.
    testing_support::eventually(
        [&] {
          for (const HttpEvent& event : HttpMgr::TakeEvents(ctx)) {
            if (event.type == HttpEventType::ClientError) out += event.errorCode + "|" + event.errorMessage + "\n";
          }
          return !out.empty();
        },
        std::chrono::milliseconds(wait_ms));
    return out;
  }
};

// The protocol is put in lower case while the host keeps its spelling, credentials stay escaped,
// and the fragment is cut. Credentials end at the last @, so a@b@h is user a@b at host h. Port 0
// stands for none given. A port may have a blank before it or letters after it, and both "h: 12"
// and "h:12abc" give 12, but an empty, negative or too large one spoils the URL. Several colons
// without brackets make the whole text the host, as in ::1.
TEST(HttpRequestUrl, SplitsAuthorityHostPortAndPath) {
  struct Case {
    const char* url;
    const char* shown;  // protocol|auth|hostname|port|path, or "invalid"
  } cases[] = {
      {"http://example.test/a?b#c", "http:||example.test|0|/a?b#c"},
      {"HTTP://Example.Test", "http:||Example.Test|0|/"},
      {"http://u:p%40x@h:8080?q", "http:|u:p%40x|h|8080|/?q"},
      {"http://a@b@h/", "http:|a@b|h|0|/"},
      {"http://[::1]:8080/x", "http:||::1|8080|/x"},
      {"http://::1/", "http:||::1|0|/"},
      {"http://h: 12/", "http:||h|12|/"},
      {"http://h:12abc/", "http:||h|12|/"},
      {"http://h:-1/", "invalid"},
      {"http://h:/", "invalid"},
      {"http://h:99999/", "invalid"},
      {"http://:80/", "invalid"},
      {"http://[::1/", "invalid"},
      {"http://[::1]x/", "invalid"},
      {"http:/h", "invalid"},
      {"://h", "invalid"},
      {"ab", "invalid"},
      {"http://u@/", "invalid"},
  };
  for (const Case& c : cases) {
    RequestUrlParts p = split_request_url(c.url);
    std::string shown = p.valid ? p.protocol + "|" + p.auth + "|" + p.hostname + "|" + std::to_string(p.port) + "|" +
                                      p.path
                                : "invalid";
    EXPECT_EQ(shown, c.shown) << c.url;
  }
}

TEST(HttpRequestArguments, CallShapesHostAuthorizationAndWireLines) {
  RequestContext node;
  NormalizedRequest r = node.normalize("['http://u:p%41@[::1]:8080/p', () => 1]");
  EXPECT_EQ(r.options.url, "http://u:p%41@[::1]:8080/p");
  EXPECT_EQ(r.options.method, "GET");
  // The server name goes without the brackets that the URL and the Host line need around an IPv6
  // address.
  EXPECT_EQ(r.options.servername, "::1");
  EXPECT_TRUE(r.callback.isFunction());
  // The escape is decoded first: base64("u:pA").
  ASSERT_EQ(r.options.rawHeaders.size(), 2u);
  EXPECT_EQ(r.options.rawHeaders[0], (std::pair<std::string, std::string>{"Authorization", "Basic dTpwQQ=="}));
  EXPECT_EQ(r.options.rawHeaders[1], (std::pair<std::string, std::string>{"Host", "[::1]:8080"}));

  // null at the callback position: no options and no callback.
  r = node.normalize("['http://h/', null, () => 1]");
  EXPECT_FALSE(r.callback.isFunction());
  r = node.normalize("['http://h/', {method: 'post'}, () => 1]");
  // The method is put in upper case whatever the script wrote.
  EXPECT_EQ(r.options.method, "POST");
  EXPECT_TRUE(r.callback.isFunction());
  // A URL-like object with an empty href is an options object; no host means localhost.
  r = node.normalize("[{href: '', path: 'x'}]");
  EXPECT_EQ(r.options.url, "http://localhost/x");

  // The port is left out of the Host line only when it is the default of the protocol in use: 80
  // for http, 443 for https. A port option wins over one inside host, so 'h:81' with port 82 gives
  // h:82. A Host header of the script is kept under its own spelling.
  struct HostCase {
    const char* args;
    const char* host;  // "" when no Host line
  } hosts[] = {
      {"['http://h:80/']", "h"},
      {"['http://h:443/']", "h:443"},
      {"['https://h:443/']", "h"},
      {"['http://h/', {setHost: false}]", ""},
      {"['http://h/', {headers: {HOST: 'mine'}}]", "mine"},
      {"[{host: 'h:81'}]", "h:81"},
      {"[{host: 'h:81', port: 82}]", "h:82"},
      {"[{protocol: 'HTTP', hostname: '::1', port: '8080'}]", "[::1]:8080"},
  };
  for (const HostCase& c : hosts) {
    // The protocol passed in stands for the module the call is made on, and is taken from the
    // row's own text.
    NormalizedRequest n = node.normalize(c.args, std::string(c.args).find("https") != std::string::npos ? "https:" : "http:");
    std::string host;
    for (const auto& [name, value] : n.options.rawHeaders) {
      // These are the two spellings the rows can produce. Without such a line host stays empty,
      // which is what the setHost: false row expects.
      if (name == "Host" || name == "HOST") host = value;
    }
    EXPECT_EQ(host, c.host) << c.args;
  }

  // A cookie array is one line; any other array is one line per value.
  r = node.normalize("['http://h/', {headers: {Cookie: ['a=1', 'b=2'], Accept: ['x', 'y']}, setHost: false}]");
  // One line for Cookie and two for Accept; setHost: false keeps a Host line from adding a fourth.
  ASSERT_EQ(r.options.rawHeaders.size(), 3u);
  EXPECT_EQ(r.options.rawHeaders[0].second, "a=1; b=2");
  EXPECT_EQ(r.options.rawHeaders[1], (std::pair<std::string, std::string>{"Accept", "x"}));
  EXPECT_EQ(r.options.rawHeaders[2], (std::pair<std::string, std::string>{"Accept", "y"}));
  // Entries are counted by header and not by line, so the two Accept values are one entry.
  EXPECT_EQ(r.headerEntries.size(), 2u);

  // auth wins over URL credentials; an Authorization header of the script wins over both.
  r = node.normalize("['http://a:b@h/', {auth: 'x:y', setHost: false}]");
  // "eDp5" is base64 for "x:y", the auth option, and not for the URL's a:b.
  EXPECT_EQ(r.options.headers.at("Authorization"), "Basic eDp5");
  r = node.normalize("['http://a:b@h/', {headers: {authorization: 'mine'}, setHost: false}]");
  // The map is keyed by the script's own spelling, so the capitalised name must be absent: had the
  // credentials been added too, there would be two headers.
  EXPECT_EQ(r.options.headers.count("Authorization"), 0u);
  EXPECT_EQ(r.options.headers.at("authorization"), "mine");

  // One call with many options at once. An undefined value counts as not given, so ca and ciphers
  // pass here, although ciphers: null is refused in the test below. insecureHTTPParser is accepted
  // as long as it is false.
  r = node.normalize(
      "[{hostname: 'h', port: 8080, family: 6, localPort: 5, timeout: 7, maxHeaderSize: 100, agent: false, "
      "joinDuplicateHeaders: true, ca: undefined, ciphers: undefined, insecureHTTPParser: false, servername: 's', "
      "keepAlive: true, keepAliveInitialDelay: 9, noDelay: false, rejectUnauthorized: false, lookup: () => 1}]");
  EXPECT_EQ(r.options.url, "http://h:8080/");
  EXPECT_EQ(r.options.family, 6);
  EXPECT_EQ(r.options.localPort, 5);
  EXPECT_EQ(r.options.timeout, 7);
  EXPECT_EQ(r.options.maxHeaderSize, 100u);
  // agent: false is carried as id 0.
  EXPECT_EQ(r.options.agentId, 0);
  EXPECT_EQ(r.options.servername, "s");
  EXPECT_TRUE(r.options.keepAlive && !r.options.noDelay && !r.options.rejectUnauthorized);
  EXPECT_EQ(r.options.keepAliveInitialDelay, 9);
  EXPECT_TRUE(r.joinDuplicateHeaders);
  // The options only carry the mark that a lookup exists; the function itself travels beside them
  // in the normalized request.
  EXPECT_TRUE(r.options.customLookup);
  EXPECT_TRUE(r.lookup.isFunction());
  // An agent's TLS material is read first; the request's own overrides it.
  r = node.normalize("[{agent: {__nodeHttpAgentId: 3, options: {ca: 'A', cert: 'C'}}, ca: 'B'}]");
  // The id comes from the agent's __nodeHttpAgentId. ca is given twice and the request's B wins,
  // while cert is only on the agent and comes through.
  EXPECT_EQ(r.options.agentId, 3);
  EXPECT_EQ(r.options.ca, "B");
  EXPECT_EQ(r.options.cert, "C");
}

TEST(HttpRequestArguments, BadArgumentsThrowNodeErrorsAndLeaveNoRequest) {
  RequestContext node;
  struct Case {
    const char* call;
    // An error without a code shows "undefined" in the middle, as the template string prints it.
    const char* thrown;  // name|code|message
  } cases[] = {
      {"request()", "Error|undefined|http.request requires a url"},
      {"get()", "Error|undefined|http.get requires a url"},
      {"request(5)", "TypeError|ERR_INVALID_ARG_TYPE|The first argument must be a URL string, URL, or options object"},
      {"request('nope')", "TypeError|ERR_INVALID_URL|Invalid URL"},
      {"request('https://h/')", "TypeError|ERR_INVALID_PROTOCOL|Protocol \"https:\" not supported. Expected \"http:\""},
      {"request({protocol: 'https'})",
       "TypeError|ERR_INVALID_PROTOCOL|Protocol \"https:\" not supported. Expected \"http:\""},
      {"request('http://h h/')", "TypeError|ERR_INVALID_URL|Invalid URL hostname"},
      {"request({hostname: 'a b'})", "TypeError|ERR_INVALID_URL|Invalid URL hostname"},
      {"request('http://h/a b')", "TypeError|ERR_UNESCAPED_CHARACTERS|Request path contains unescaped characters"},
      {"request({path: '/a\\x7f'})", "TypeError|ERR_UNESCAPED_CHARACTERS|Request path contains unescaped characters"},
      {"request({host: 'h:x:'})", "no throw"},
      {"request('http://h/', {host: '[::1'})", "TypeError|ERR_INVALID_ARG_VALUE|host is not a valid host"},
      {"request({method: 'GE T'})", "TypeError|ERR_INVALID_HTTP_TOKEN|Method must be a valid HTTP token"},
      {"request({family: 5})", "TypeError|ERR_INVALID_ARG_VALUE|The property 'options.family' must be one of: 0, 4, 6"},
      {"request({family: '4'})", "TypeError|ERR_INVALID_ARG_VALUE|The property 'options.family' must be one of: 0, 4, 6"},
      {"request({port: -1})", "RangeError|ERR_OUT_OF_RANGE|port must be >= 0 and <= 65535"},
      {"request('http://h/', {port: 70000})", "RangeError|ERR_OUT_OF_RANGE|port must be >= 0 and <= 65535"},
      // Without a URL the port is part of the URL made from the options, which it spoils.
      {"request({port: 70000})", "TypeError|ERR_INVALID_URL|Invalid URL"},
      {"request({agent: true})", "TypeError|ERR_INVALID_ARG_TYPE|agent must be an http.Agent or false"},
      {"request({agent: {}})", "TypeError|ERR_INVALID_ARG_TYPE|agent must be an http.Agent"},
      {"request({ciphers: null})",
       "Error|ERR_NOT_SUPPORTED|NodeCompat libhv backend does not support https.request option ciphers"},
      {"request({insecureHTTPParser: 1})",
       "Error|ERR_NOT_SUPPORTED|NodeCompat libhv backend does not support http.request option insecureHTTPParser"},
      {"request({createConnection: () => 1})",
       "Error|ERR_NOT_SUPPORTED|NodeCompat libhv backend does not support http.request option createConnection"},
      {"request({setHost: 1})", "TypeError|ERR_INVALID_ARG_TYPE|setHost must be a boolean"},
      {"request({maxHeaderSize: 1.5})", "RangeError|ERR_OUT_OF_RANGE|maxHeaderSize must be a positive integer"},
      {"request({timeout: -1})", "RangeError|ERR_OUT_OF_RANGE|timeout must be a non-negative integer"},
      {"request({localPort: '5'})", "RangeError|ERR_OUT_OF_RANGE|localPort must be >= 0 and <= 65535"},
      {"request({rejectUnauthorized: 1})", "TypeError|ERR_INVALID_ARG_TYPE|rejectUnauthorized must be a boolean"},
      {"request({lookup: 5})", "TypeError|ERR_INVALID_ARG_TYPE|lookup must be a function"},
      {"request({headers: {'a b': 1}})", "TypeError|ERR_INVALID_HTTP_TOKEN|Header name must be a valid HTTP token [\"a b\"]"},
      {"request({lookup: hold, signal: 1})", "TypeError|ERR_INVALID_ARG_TYPE|signal must be an AbortSignal"},
      {"request({lookup: hold, signal: {}})", "TypeError|ERR_INVALID_ARG_TYPE|signal must be an AbortSignal"},
      {"request({lookup: () => { throw 'x' }, signal: {addEventListener() { throw new Error('boom') }}})",
       "Error|undefined|boom"},
  };
  for (const Case& c : cases) {
    // The script's last value is the result: 'no throw' when the call returned, otherwise the
    // error's three parts. made is assigned only when the call returned.
    std::string shown = node.run(std::string("try { globalThis.made = ") + c.call +
                                 "; 'no throw' } catch (e) { `${e.name}|${e.code}|${e.message}` }");
    EXPECT_EQ(shown, c.thrown) << c.call;
    // A call that did not throw leaves a live request behind. It has to be destroyed and its jobs
    // run, or the checks after the loop would find it.
    node.run("made && made.destroy && made.destroy(); made = undefined; 0");
    run_jobs(node.ctx);
  }
  // Every request that failed after its creation was taken out again, handle included.
  EXPECT_TRUE(http_thread_tables().http_client_requests.empty());
  EXPECT_FALSE(has_ref_handles(node.ctx));
}

TEST(HttpClientRequest, FreshRequestStateAndHeaderMethods) {
  // Every step below works on the one request r of this context, so the order of the checks
  // matters.
  RequestContext node;
  EXPECT_EQ(node.run("globalThis.r = request({hostname: 'h', method: 'delete', lookup: hold, "
                     "headers: {Accept: 'a', accept: 'b'}}); "
                     "JSON.stringify([r.headersSent, r.finished, r.aborted, r.reusedSocket, r.socket, r.connection, "
                     "r.method, r.protocol, r.host, r.port, r.path, typeof r.__nodeHttpOriginKey])"),
            R"([false,false,false,false,null,null,"DELETE","http:","h",80,"/","string"])");
  // Accept and accept are one header, and the later value b is kept. The Host line was added
  // without being asked for. lookupCall shows that the lookup has already been called, with the
  // host and its options.
  EXPECT_EQ(node.run("JSON.stringify([r.getHeaderNames(), r.getHeader('ACCEPT'), lookupCall[0], lookupCall[1]])"),
            R"([["accept","host"],"b","h",{"family":0,"all":false}])");
  // A second context, because the protocol is fixed when the natives are made; its default port is
  // 443.
  RequestContext tls("https:");
  EXPECT_EQ(tls.run("const q = request('https://h/', {lookup: hold}); `${q.port} ${q.protocol}`"), "443 https:");

  // The steps build on the headers left by those before them: index 3 of the raw names is X-A only
  // because accept, Host and content-TYPE come first. setHeader replaces the spelling of a name
  // but keeps its place, while appendHeader keeps the first spelling and turns the value into an
  // array.
  struct Step {
    const char* script;
    const char* result;
  } steps[] = {
      {"r.setHeader('Content-Type', 'x'); r.setHeader('content-TYPE', 5); "
       "JSON.stringify([r.getHeader('content-type'), r.getRawHeaderNames(), Object.keys(r.getHeaders())])",
       R"([5,["accept","Host","content-TYPE"],["accept","host","content-type"]])"},
      {"r.setHeader('X-A', 'a'); r.appendHeader('x-a', 'b'); JSON.stringify([r.getHeader('x-a'), r.getRawHeaderNames()[3]])",
       R"([["a","b"],"X-A"])"},
      {"r.setHeaders(new Map([['m1', '1'], ['M2', ['2', '3']]])); JSON.stringify([r.getHeader('m1'), r.getHeader('m2')])",
       R"(["1",["2","3"]])"},
      {"r.setHeaders({o1: 'x'}); r.getHeader('o1')", "x"},
      {"try { r.setHeaders(null) } catch (e) { e.code + ' ' + e.message }",
       "ERR_INVALID_ARG_TYPE headers must be an object"},
      {"try { r.setHeader('X', undefined) } catch (e) { e.code + ' ' + e.message }",
       "ERR_HTTP_INVALID_HEADER_VALUE Invalid value undefined for header X"},
      {"try { r.setHeader('X', 'a\\nb') } catch (e) { e.code + ' ' + e.message }",
       "ERR_INVALID_CHAR Invalid character in header content [\"X\"]"},
      {"try { r.removeHeader('bad name') } catch (e) { e.code }", "ERR_INVALID_HTTP_TOKEN"},
      {"r.removeHeader('O1'); `${r.hasHeader('o1')} ${r.getHeader('bad name')}`", "false undefined"},
      {"try { r.setTimeout() } catch (e) { e.code + ' ' + e.message }",
       "ERR_MISSING_ARGS The \"timeout\" argument must be specified"},
      {"try { r.setTimeout(-1) } catch (e) { e.code }", "ERR_OUT_OF_RANGE"},
      {"r.setTimeout(1.9, () => 1) === r && r.listenerCount('timeout') === 1", "true"},
      {"try { r.setSocketKeepAlive(true, -1) } catch (e) { e.message }", "initialDelay must be a non-negative integer"},
      {"JSON.stringify([r.ref(), r.unref(), r.clearTimeout() === r])", "[null,null,true]"},
      {"const s = {}; let seen; r.once('socket', x => seen = x); r.onSocket(s) === r && r.socket === s && "
       "r.connection === s && seen === s",
       "true"},
  };
  for (const Step& s : steps) EXPECT_EQ(node.run(s.script), s.result) << s.script;

  // Once the head is out every setter refuses; the readers go on answering.
  EXPECT_EQ(node.run("r.flushHeaders(); r.headersSent"), "true");
  // Each row is a method name followed by its arguments. All four refuse with the same code, and
  // the verb in the message follows the method, with setHeaders worded like setHeader.
  EXPECT_EQ(node.run("[['setHeader', 'X', '1'], ['appendHeader', 'X', '1'], ['removeHeader', 'accept'], "
                     "['setHeaders', {a: '1'}]].map(([m, ...a]) => { try { r[m](...a); return 'ok' } "
                     "catch (e) { return e.code + ': ' + e.message } }).join('\\n')"),
            "ERR_HTTP_HEADERS_SENT: Cannot set headers after they are sent to the client\n"
            "ERR_HTTP_HEADERS_SENT: Cannot append headers after they are sent to the client\n"
            "ERR_HTTP_HEADERS_SENT: Cannot remove headers after they are sent to the client\n"
            "ERR_HTTP_HEADERS_SENT: Cannot set headers after they are sent to the client");
  EXPECT_EQ(node.run("r.getHeader('accept')"), "b");
  // Aborting after the head: the same abort, and the readers then answer for no headers.
  node.run("globalThis.aborts = []; r.on('abort', () => aborts.push('abort')); r.on('error', e => aborts.push(e.code)); "
           "r.abort(); 0");
  // Both listeners are called from jobs, so the log is complete only after these have run.
  run_jobs(node.ctx);
  EXPECT_EQ(node.run("JSON.stringify([aborts, r.aborted, r.destroyed, r.getHeaderNames(), r.getHeader('accept') ?? null])"),
            R"([["abort","ECONNRESET"],true,true,[],null])");
}

TEST(HttpClientRequest, AbortDestroyAndSignals) {
  RequestContext node;
  // abort: 'aborted' is set before 'abort', and the destroy without error is a hang-up.
  node.run("globalThis.log = []; globalThis.r = request({hostname: 'h', lookup: hold}); "
           "r.on('abort', () => log.push('abort ' + r.aborted)); r.on('error', e => log.push(e.code + ' ' + e.message)); "
           "r.on('close', () => log.push('close')); r.write('x', e => log.push('write ' + (e && e.code))); "
           "globalThis.second = r.abort() === r; 0");
  // Delivers what abort() started; the log read next depends on it.
  run_jobs(node.ctx);
  // The log also fixes the order: abort, then the pending write's callback, then error and close.
  // A second abort returns undefined, which JSON shows as null, as does appendHeader, which is
  // silent on a destroyed request.
  EXPECT_EQ(node.run("JSON.stringify([log, second, r.abort(), r.appendHeader('a', 'b')])"),
            R"([["abort true","write ECONNRESET","ECONNRESET socket hang up","close"],true,null,null])");
  // Unlike appendHeader, setHeader still throws after the abort, with the text used for headers
  // already sent.
  EXPECT_EQ(node.run("try { r.setHeader('a', 'b') } catch (e) { e.message }"),
            "Cannot set headers after they are sent to the client");
  // After the destroy the methods differ in their codes: this one names the stream, setNoDelay the
  // socket.
  EXPECT_EQ(node.run("try { r.flushHeaders() } catch (e) { e.code }"), "ERR_STREAM_DESTROYED");
  EXPECT_EQ(node.run("try { r.setNoDelay() } catch (e) { e.code }"), "ERR_SOCKET_CLOSED");

  // Writes after the destroy report on a later job, never inside the call.
  node.run("globalThis.late = []; r._write('x', 'utf8', e => late.push(e.code)); r._write(5, 'utf8', e => late.push(e.code)); "
           "r._final(e => late.push(e.code)); r._final(5); globalThis.sync = late.length; 0");
  run_jobs(node.ctx);
  // sync is 0, so no callback ran inside its call. Four calls give three reports, because
  // _final(5) has no function to report to and must not throw either. The chunk 5 is not a string,
  // yet the destroyed state is what gets reported.
  EXPECT_EQ(node.run("JSON.stringify([sync, late])"),
            R"([0,["ERR_STREAM_DESTROYED","ERR_STREAM_DESTROYED","ERR_STREAM_DESTROYED"]])");

  // An already aborted signal: get returns the request unended, aborted on a microtask.
  node.run("globalThis.ac = new AbortController(); ac.abort(); globalThis.g = get({hostname: 'h', lookup: hold, signal: ac.signal}); "
           "globalThis.gerr = null; g.on('error', e => gerr = e); globalThis.before = [g.aborted, g.writableEnded]; 0");
  run_jobs(node.ctx);
  // before was read right after get returned, when neither the abort nor the end had happened. A
  // signal gives an AbortError, while r.abort() above gives a socket hang-up.
  EXPECT_EQ(node.run("JSON.stringify([before, g.aborted, gerr.name, gerr.code, gerr.message])"),
            R"([[false,false],true,"AbortError","ABORT_ERR","The operation was aborted"])");
  // A signal aborted after the request left the table does nothing.
  node.run("globalThis.ac2 = new AbortController(); globalThis.q = request({hostname: 'h', lookup: hold, signal: ac2.signal}); "
           "q.on('error', () => {}); q.destroy(); 0");
  // Lets the destroy finish, so that the request is out of the table before the signal fires.
  run_jobs(node.ctx);
  EXPECT_EQ(node.run("ac2.abort(); q.aborted"), "false");
  EXPECT_TRUE(http_thread_tables().http_client_requests.empty());
  // The destroyed requests had error listeners, so nothing may have fallen through to the process.
  EXPECT_EQ(node.run("uncaught.length"), "0");
}

TEST(HttpClientRequest, CustomLookupFailuresReachTheManager) {
  // A thrown value or a first callback argument that is set counts as the failure. Its own code is
  // used if it has one, otherwise ENOTFOUND. An empty message is replaced by the value turned into
  // a string, which gives "[object Object]" for a plain object and "Error" for an Error without
  // text. An answer must be a numeric address that fits its family, so '::1' with family 4 is
  // refused, and so is 'localhost'.
  struct Case {
    const char* lookup;
    const char* error;  // code|message
  } cases[] = {
      {"() => { throw 'no such host' }", "ENOTFOUND|no such host"},
      {"() => { throw {code: 'EAI_AGAIN', message: ''} }", "EAI_AGAIN|[object Object]"},
      {"(h, o, cb) => cb(null, '::1', 4)", "ERR_INVALID_IP_ADDRESS|lookup callback returned an invalid IP address or family"},
      {"(h, o, cb) => cb(null, 'localhost')", "ERR_INVALID_IP_ADDRESS|lookup callback returned an invalid IP address or family"},
      {"(h, o, cb) => cb(null)", "ERR_INVALID_IP_ADDRESS|lookup callback must provide a numeric IP address"},
      {"(h, o, cb) => cb({})", "ENOTFOUND|[object Object]"},
      {"(h, o, cb) => cb(Object.assign(new Error(''), {code: 'EX'}))", "EX|Error"},
  };
  for (const Case& c : cases) {
    // A new context for each row, so that the events of one cannot be read as those of the next.
    RequestContext node;
    node.run(std::string("globalThis.r = request({hostname: 'h', lookup: ") + c.lookup + "}); r.on('error', () => {}); 0");
    // The comparison is with the whole text, so a second error queued along with the first would
    // break it.
    EXPECT_EQ(node.client_errors(), std::string(c.error) + "\n") << c.lookup;
  }
}

}  // namespace
