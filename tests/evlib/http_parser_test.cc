/*
 * Feeds byte streams to HttpParser and compares text summaries of the messages that come out, then
 * checks the bytes it hands out for sending. The helper parse plays the connection's owner: it
 * gives the parser a message to fill, feeds the stream in two pieces, and on completion records a
 * summary and supplies a new message before feeding the rest. A state hook runs inside the feeding
 * calls and collects the stages passed and the error code. Running a stream at many cut positions
 * shows that the outcome does not depend on where a read happened to end.
 */
#include "evlib/http_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The tables fill this by position, so the order of the three flags matters: a case that needs
// only the last one must spell out the two before it.
struct StreamCase {
  const char* what;
  http_session_type side;
  std::string bytes;
  std::vector<std::string> messages;  // summaries, or "error" / "rest=<bytes>" entries
  bool head_request = false;          // client: the request was HEAD
  bool stop_after_head = false;       // server: the owner takes the connection after the head
  bool end_of_input = false;          // the stream ends (close-delimited bodies)
};

// Headers are taken from the ordered list, not the table, so repeats, order and original spelling
// show up in the comparison. Trailers carry a mark of their own, which would expose one that had
// been merged into the headers.
std::string summary(HttpMessage& msg, const std::string& states) {
  std::string s;
  // The pointer cast gives null for a response and so selects the branch; the reference cast in
  // the other branch would throw on any third type.
  if (auto* req = dynamic_cast<HttpRequest*>(&msg)) {
    s = std::string(req->Method()) + " " + req->url + " path=" + req->path + " query=" + req->query;
  } else {
    auto& res = dynamic_cast<HttpResponse&>(msg);
    s = std::to_string(res.status_code) + " " + res.status_text;
  }
  s += " HTTP/" + std::to_string(msg.http_major) + "." + std::to_string(msg.http_minor);
  for (const auto& [name, value] : msg.header_list) s += " | " + name + "=" + value;
  for (const auto& [name, value] : msg.trailers) s += " | trailer " + name + "=" + value;
  return s + " | body=" + msg.body + " | states=" + states;
}

// Parses the stream given in two pieces (split at `split`) the way a connection does: one
// message per call, the next started with the rest. An error ends the list with "error"; its
// code, as the state hook reports it, goes to `error_code`.
std::vector<std::string> parse(const StreamCase& c, size_t split, std::string* error_code = nullptr) {
  HttpParser parser(c.side);
  HttpRequest sent;
  if (c.head_request) sent.method = HTTP_HEAD_METHOD;
  // A client parser cannot tell from a response alone that it answers HEAD. Here it learns the
  // method, so that "Content-Length: 5" is not followed by a wait for five body bytes.
  parser.SubmitRequest(&sent);
  std::string states;
  parser.SetStateHook([&](http_parser_state state, const char* data, size_t len) {
    // The code is available only while the hook runs, so it is copied out here. A report without
    // data leaves the string empty, which the test with expected codes would notice.
    if (state == HP_ERROR && error_code && data) error_code->assign(data, len);
    // States are collected with a comma in front of each, as in ",1,6". For state 10 the last
    // three characters, "1,6", differ from ",10", so it is appended. The length test comes first
    // because the subtraction would wrap around on a string that is still too short. Only
    // immediate repeats are folded: 7,8,9,7 keeps both sevens.
    const std::string code = std::to_string(static_cast<int>(state));
    // A body split across pieces reports its stage once per piece.
    if (states.size() < code.size() + 1 || states.substr(states.size() - code.size() - 1) != "," + code) {
      states += "," + code;
    }
    // The takeover has to be declared from inside the hook. The same feeding call would otherwise
    // go on and treat the bytes behind the head as HTTP.
    if (state == HP_HEADERS_COMPLETE && c.stop_after_head) parser.StopAfterHead();
  });
  std::unique_ptr<HttpMessage> msg;
  // The parser works on a message it does not own. It is pointed at the new one before the
  // assignment to msg destroys the old one, and moving the unique_ptr does not move the message
  // itself.
  auto start = [&] {
    states.clear();
    if (c.side == HTTP_SERVER) {
      auto req = std::make_unique<HttpRequest>();
      // A new request comes with its own User-Agent and Accept; without this they would sit in its
      // table beside the headers that were really received.
      req->SuppressDefaultHeaders(true);
      parser.InitRequest(req.get());
      msg = std::move(req);
    } else {
      auto res = std::make_unique<HttpResponse>();
      parser.InitResponse(res.get());
      msg = std::move(res);
    }
  };
  std::vector<std::string> out;
  // Drops the leading comma. A finished message has passed at least one state, so the string is
  // not empty here.
  auto finish = [&] { out.push_back(summary(*msg, states.substr(1))); };
  start();
  // A cut at 0 or at the full size leaves one piece empty, and the loop below then skips that
  // piece.
  const std::string pieces[] = {c.bytes.substr(0, split), c.bytes.substr(split)};
  size_t consumed = 0;
  for (const std::string& piece : pieces) {
    size_t off = 0;
    while (off < piece.size()) {
      // A finished message is recorded only when more bytes turn up. The last one has no successor
      // and is picked up after the loops.
      if (parser.IsComplete()) {
        finish();
        start();
      }
      // The parser may take fewer bytes than offered: it stops at the end of a message, and the
      // rest is offered again once the next one has been started.
      const int n = parser.FeedRecvData(piece.data() + off, piece.size() - off);
      // Messages finished earlier stay in the list, so an expected list of just "error" also
      // proves that none was completed before the fault. Returning here keeps the bytes behind it
      // from being fed.
      if (parser.GetState() == HP_ERROR) {
        out.push_back("error");
        return out;
      }
      off += static_cast<size_t>(n);
      // IsUpgrade holds only when the owner stopped the parser after the head; an upgrade request
      // that nobody takes over goes on as an ordinary one.
      if (parser.IsComplete() && parser.IsUpgrade()) {
        finish();
        // The rest is cut from the whole stream, so it includes a second piece that was not fed
        // yet. The head of the /ws case is 53 bytes: cut at 50, the second piece has consumed 50
        // and off 3, and the rest starts at 53; uncut, it is 0 and 53.
        out.push_back("rest=" + c.bytes.substr(consumed + off));
        return out;
      }
    }
    consumed += piece.size();
  }
  // An empty feed announces the end of the input. It completes a body that has no stated length,
  // but turns one that is short of its Content-Length into an error.
  if (c.end_of_input && !parser.IsComplete()) parser.FeedRecvData(nullptr, 0);
  if (parser.GetState() == HP_ERROR) {
    out.push_back("error");
  } else if (parser.IsComplete()) {
    // A message still incomplete without an error adds nothing to the list, so a parser left
    // waiting shows up as a missing entry.
    finish();
  }
  return out;
}

TEST(HttpParserTest, StreamsGiveTheSameMessagesWholeAndSplitAtEveryByte) {
  // In the state lists, a chunk with data gives 7,8,9 and the closing zero chunk gives 7,9, as it
  // has no data. The upload with "hello" and " world" thus reads 1,6, then 7,8,9 twice, then 7,9
  // and a final 10. A body with a stated length gives a single 8, and a message without a body
  // goes from 6 straight to 10.
  const std::vector<StreamCase> cases = {
      {"chunked upload with trailers",
       HTTP_SERVER,
       "POST /up?x=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n"
       "X-Sum: 42\r\n\r\n",
       {"POST /up?x=1 path=/up query=x=1 HTTP/1.1 | Host=a | Transfer-Encoding=chunked | trailer X-Sum=42 | "
        "body=hello world | states=1,6,7,8,9,7,8,9,7,9,10"}},
      {"pipelined requests with a repeated header",
       HTTP_SERVER,
       "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.0\r\nX-Rep: 1\r\nx-rep: 2\r\n\r\n",
       {"GET /a path=/a query= HTTP/1.1 | Host=a | body= | states=1,6,10",
        "GET /b path=/b query= HTTP/1.0 | X-Rep=1 | x-rep=2 | body= | states=1,6,10"}},
      {"a body that runs to the end of the input",
       HTTP_CLIENT,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
       {"200 OK HTTP/1.1 | Connection=close | body=all of it | states=1,6,8,10"},
       false,
       false,
       true},
      {"a response to HEAD has no body, and the next response follows",
       HTTP_CLIENT,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       {"200 OK HTTP/1.1 | Content-Length=5 | body= | states=1,6,10", "204 No Content HTTP/1.1 | body= | states=1,6,10"},
       true},
      {"1xx, 204 and 304 responses have no body whatever their length says",
       HTTP_CLIENT,
       "HTTP/1.1 103 Early Hints\r\nContent-Length: 2\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {"103 Early Hints HTTP/1.1 | Content-Length=2 | body= | states=1,6,10",
        "204 No Content HTTP/1.1 | Content-Length=5 | body= | states=1,6,10",
        "304 Not Modified HTTP/1.1 | Content-Length=5 | body= | states=1,6,10",
        "200 OK HTTP/1.1 | Content-Length=2 | body=ok | states=1,6,8,10"}},
      {"spaces and tabs around header values are dropped, inside ones kept",
       HTTP_SERVER,
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: v \t\r\nX-B:\t\tw\r\nX-C: a  b \r\nX-D: \t \r\n\r\n",
       {"GET / path=/ query= HTTP/1.1 | Host=h | X-A=v | X-B=w | X-C=a  b | X-D= | body= | states=1,6,10"}},
      {"custom reason phrase and a sized body",
       HTTP_CLIENT,
       "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 3\r\n\r\nabc",
       {"418 I'm a teapot HTTP/1.1 | Content-Length=3 | body=abc | states=1,6,8,10"}},
      {"an upgrade taken over after its head hands back the rest",
       HTTP_SERVER,
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nRAW\x01BYTES",
       {"GET /ws path=/ws query= HTTP/1.1 | Connection=Upgrade | Upgrade=x | body= | states=1,6,10",
        "rest=RAW\x01BYTES"},
       false,
       true},
      {"an upgrade nobody takes over is an ordinary request",
       HTTP_SERVER,
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\nGET /next HTTP/1.1\r\nHost: n\r\n\r\n",
       {"GET /ws path=/ws query= HTTP/1.1 | Connection=Upgrade | Upgrade=x | body= | states=1,6,10",
        "GET /next path=/next query= HTTP/1.1 | Host=n | body= | states=1,6,10"}},
      {"CONNECT taken over",
       HTTP_SERVER,
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n\x16\x03\x01",
       {"CONNECT example.com:443 path=example.com:443 query= HTTP/1.1 | Host=example.com:443 | body= | "
        "states=1,6,10",
        "rest=\x16\x03\x01"},
       false,
       true},
      {"chunk extensions are skipped, and a coding may come before chunked",
       HTTP_SERVER,
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3;a=b;c=\"d e\"\r\nabc\r\n0;last\r\n\r\n"
       "GET /next HTTP/1.1\r\nHost: n\r\n\r\n",
       {"POST /x path=/x query= HTTP/1.1 | Host=h | Transfer-Encoding=gzip, chunked | body=abc | states=1,6,7,8,9,7,9,10",
        "GET /next path=/next query= HTTP/1.1 | Host=n | body= | states=1,6,10"}},
      {"a malformed header line", HTTP_SERVER, "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", {"error"}},
      {"a response cut short", HTTP_CLIENT, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", {"error"}, false,
       false, true},
  };
  for (const StreamCase& c : cases) {
    // Cutting at the full size is the uncut run, which is why the loop below stops one short of
    // it.
    const std::vector<std::string> whole = parse(c, c.bytes.size());
    EXPECT_EQ(whole, c.messages) << c.what;
    for (size_t split = 0; split < c.bytes.size(); ++split) {
      // The comparison is with the uncut result, so a failure here points to state lost between
      // two reads. The first failing position ends the test.
      ASSERT_EQ(parse(c, split), whole) << c.what << ", split at " << split;
    }
  }
}

// Chunked framing read loosely lets one message hide another: every case here is refused,
// whole and split at every byte, and nothing after the fault is parsed as a message.
TEST(HttpParserTest, RefusesLooseChunkFramingAndTransferEncoding) {
  const std::string post = "POST /first HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Stands behind the fault in each stream below. A parser that read on after the fault would add
  // a "GET /second" entry to the result.
  const std::string second = "GET /second HTTP/1.1\r\nHost: t\r\n\r\n";
  // Apart from the stated defect the streams are well formed, so the refusal can be pinned on it.
  // In "3\r\nabcXX" the bytes after the three counted ones must be CR LF; the oversized size is a
  // 1 with sixteen hex zeros, which is 2 to the power of 64, one more than 64 bits can hold.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"chunk data followed by other bytes than CRLF", chunked + "3\r\nabcXX0\r\n\r\n" + second},
      {"chunk data longer than its size", chunked + "3\r\nabcdef\r\n0\r\n\r\n" + second},
      {"chunk data followed by a bare LF", chunked + "3\r\nabc\n0\r\n\r\n" + second},
      {"a chunk size with a trailing space", chunked + "3 \r\nabc\r\n0\r\n\r\n" + second},
      {"a chunk size with space before its extension", chunked + "3 ;a=b\r\nabc\r\n0\r\n\r\n" + second},
      {"a chunk size line ended by a bare LF", chunked + "3\nabc\r\n0\r\n\r\n" + second},
      {"no chunk size", chunked + "\r\nabc\r\n0\r\n\r\n" + second},
      {"a chunk size past 64 bits", chunked + "10000000000000000\r\nabc\r\n0\r\n\r\n" + second},
      {"a control character in an extension", chunked + "3;a\x01\r\nabc\r\n0\r\n\r\n" + second},
      {"a folded trailer", chunked + "3\r\nabc\r\n0\r\nX-T: 1\r\n 2\r\n\r\n" + second},
      {"a trailer without a colon", chunked + "3\r\nabc\r\n0\r\nX-T\r\n\r\n" + second},
      {"the last chunk ended by a bare LF", chunked + "3\r\nabc\r\n0\r\n\n" + second},
      {"Transfer-Encoding twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + second},
      {"chunked twice in one Transfer-Encoding",
       post + "Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + second},
      {"a folded Transfer-Encoding",
       post + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + second},
      {"a Transfer-Encoding that does not end with chunked",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + second},
  };
  for (const auto& [what, bytes] : refused) {
    const StreamCase c{what, HTTP_SERVER, bytes, {"error"}};
    // The bound includes the full size, so the uncut run is covered by the same loop.
    for (size_t split = 0; split <= bytes.size(); ++split) ASSERT_EQ(parse(c, split), c.messages) << what << " at " << split;
  }
  // The same rules hold for a response's chunks.
  const StreamCase response{"a response whose chunk data runs on", HTTP_CLIENT,
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", {"error"}};
  // The size says 2, so the X stands where the CR has to be.
  EXPECT_EQ(parse(response, response.bytes.size()), response.messages);
  // Extensions are bounded over the whole message (16 KiB), one long one or many short ones.
  const std::string near = std::string(HttpChunkedDecoder::kMaxExtensionBytes - 1, 'e');
  // The text is one byte below the limit, so it fits whether or not the semicolon is counted. The
  // expected messages are left empty because only the outcome is checked, not the summary.
  const StreamCase within{"extensions at the limit", HTTP_SERVER, chunked + "3;" + near + "\r\nabc\r\n0\r\n\r\n", {}};
  // This has to be an ASSERT, since the next check reads the first element.
  ASSERT_EQ(parse(within, within.bytes.size()).size(), 1u);
  EXPECT_NE(parse(within, within.bytes.size())[0], "error");
  std::string many = chunked;
  // The limit is on the sum: each extension has 14 letters, and 1200 of them make 16800, past the
  // 16384 allowed, though no single one comes close.
  for (int i = 0; i < 1200; ++i) many += "1;abcdefghijklmn\r\nx\r\n";
  // Adding "ee" makes the first text one byte longer than the limit even without its semicolon.
  for (const std::string& over : {chunked + "3;" + near + "ee\r\nabc\r\n0\r\n\r\n", many + "0\r\n\r\n"}) {
    const StreamCase c{"extensions over the limit", HTTP_SERVER, over, {"error"}};
    EXPECT_EQ(parse(c, c.bytes.size()), c.messages);
    // A cut in the middle falls inside the extension bytes, so the count has to carry over from
    // one piece to the next.
    EXPECT_EQ(parse(c, c.bytes.size() / 2), c.messages);
  }
}

// Head shapes that peers frame or name differently: each is refused with the code a Node.js
// parser gives it, whole and split at every byte, and nothing after it is served. The rows
// that are served show what the message keeps.
TEST(HttpParserTest, RefusesAmbiguousHeadsWithTheirCodes) {
  // A complete request behind each refused one; it would appear in the result if parsing went on.
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // Ends after the zero chunk's size line, still inside the trailer section. A row that uses it
  // has to add its trailer and the closing empty line.
  const std::string chunked = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  struct Row {
    const char* what;
    http_session_type side;
    std::string bytes;
    std::string code;                     // the refusal's code; empty: served
    // The default lets a refused row end with its code.
    std::vector<std::string> messages{};  // when served
  };
  // The row with a NUL passes its length, 36, because a string built from the bare literal would
  // end at the NUL. Its literal is also written in two parts: joined, the digit 1 would be read as
  // part of the octal escape.
  const std::vector<Row> rows = {
      {"space before the colon of Content-Length", HTTP_SERVER,
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length : 3\r\n\r\nabc" + next, "HPE_INVALID_HEADER_TOKEN"},
      {"space before the colon of Transfer-Encoding", HTTP_SERVER,
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"spaced Transfer-Encoding beside a plain one", HTTP_SERVER,
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n" + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"space before the colon of an ordinary name", HTTP_SERVER, "GET / HTTP/1.1\r\nHost: x\r\nX-A : 1\r\n\r\n" + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"a response with space before the colon", HTTP_CLIENT,
       "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabcHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "HPE_INVALID_HEADER_TOKEN"},
      {"Transfer-Encoding folded after an empty first line", HTTP_SERVER,
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"Content-Length folded after an empty first line", HTTP_SERVER,
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\nabc" + next, "HPE_INVALID_HEADER_TOKEN"},
      {"a Content-Length line folded into another header", HTTP_SERVER,
       "POST /p HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n Content-Length: 3\r\n\r\nabc" + next, "HPE_INVALID_HEADER_TOKEN"},
      {"a line folded with a tab", HTTP_SERVER, "GET / HTTP/1.1\r\nX-A: 1\r\n\t2\r\n\r\n" + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"HTTP/9.9", HTTP_SERVER, "GET / HTTP/9.9\r\nHost: x\r\n\r\n" + next, "HPE_INVALID_VERSION"},
      {"HTTP/2.0 over HTTP/1 framing", HTTP_SERVER, "GET / HTTP/2.0\r\nHost: x\r\n\r\n" + next, "HPE_INVALID_VERSION"},
      {"HTTP/0.9 (no version)", HTTP_SERVER, "GET /\r\n\r\n" + next, "HPE_INVALID_VERSION"},
      {"a Content-Length trailer", HTTP_SERVER, chunked + "Content-Length: 5\r\n\r\n" + next,
       "HPE_INVALID_CONTENT_LENGTH"},
      {"a Transfer-Encoding trailer", HTTP_SERVER, chunked + "transfer-encoding: chunked\r\n\r\n" + next,
       "HPE_INVALID_TRANSFER_ENCODING"},
      {"a Host trailer", HTTP_SERVER, chunked + "Host: y\r\n\r\n" + next, "HPE_INVALID_HEADER_TOKEN"},
      {"a response's Content-Length trailer", HTTP_CLIENT,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nContent-Length: 9\r\n\r\n",
       "HPE_INVALID_CONTENT_LENGTH"},
      {"a chunk size that is no number", HTTP_SERVER,
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n" + next,
       "HPE_INVALID_CHUNK_SIZE"},
      {"chunk data ended by a bare LF", HTTP_SERVER,
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n" + next, "HPE_CR_EXPECTED"},
      {"a coding other than chunked last", HTTP_SERVER,
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc" + next, "HPE_INVALID_TRANSFER_ENCODING"},
      {"a space in a header name", HTTP_SERVER, "GET / HTTP/1.1\r\nHost: x\r\nX A: 1\r\n\r\n" + next, "HPE_INVALID_HEADER_TOKEN"},
      // One head, two readings: a CR that is not a line end, control bytes in a value, a version
      // that is not one, a target with separators or bytes past ASCII, no Host in HTTP/1.1.
      {"CR and any byte as the empty line", HTTP_SERVER,
       "GET /a HTTP/1.1\r\nHost: x\r\n\rXGET /b HTTP/1.1\r\nHost: x\r\n\r\n", "HPE_STRICT"},
      {"CR and a header as the empty line, then a fold", HTTP_SERVER,
       "GET /a HTTP/1.1\r\nHost: x\r\n\rX: a\r\n b\r\n\r\n" + next, "HPE_STRICT"},
      {"CR and any byte ending the request line", HTTP_SERVER, "GET / HTTP/1.1\rHost: x\r\n\r\n" + next, "HPE_STRICT"},
      {"CR and any byte ending a header line", HTTP_SERVER, "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\rX: 2\r\n\r\n" + next,
       "HPE_LF_EXPECTED"},
      {"NUL first in a value", HTTP_SERVER, std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: \0" "1\r\n\r\n", 36) + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"ESC first in a value", HTTP_SERVER, "GET / HTTP/1.1\r\nHost: x\r\nX-A: \x1b[31m\r\n\r\n" + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"DEL inside a value", HTTP_SERVER, "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\x7f\r\n\r\n" + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"a header without a name", HTTP_SERVER, "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n" + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"a header without a colon", HTTP_SERVER, "GET / HTTP/1.1\r\nHost: x\r\nX-A\r\n\r\n" + next,
       "HPE_INVALID_HEADER_TOKEN"},
      {"LF inside the version", HTTP_SERVER, "GET /d H\nTP/1.1\r\nHost: x\r\n\r\n" + next, "HPE_INVALID_CONSTANT"},
      {"CR inside the version", HTTP_SERVER, "GET /d H\rTP/1.1\r\nHost: x\r\n\r\n" + next, "HPE_INVALID_CONSTANT"},
      {"HTTP-1.1", HTTP_SERVER, "GET /e HTTP-1.1\r\nHost: x\r\n\r\n" + next, "HPE_INVALID_CONSTANT"},
      {"a byte after the version", HTTP_SERVER, "GET / HTTP/1.1x\r\nHost: x\r\n\r\n" + next, "HPE_INVALID_VERSION"},
      {"a method of other bytes than a token", HTTP_SERVER, "G@T / HTTP/1.1\r\nHost: x\r\n\r\n" + next,
       "HPE_INVALID_METHOD"},
      {"TAB inside the target", HTTP_SERVER, "GET /f\tg HTTP/1.1\r\nHost: x\r\n\r\n" + next, "HPE_INVALID_URL"},
      {"form feed inside the target", HTTP_SERVER, "GET /f\fg HTTP/1.1\r\nHost: x\r\n\r\n" + next, "HPE_INVALID_URL"},
      {"byte 0xff inside the target", HTTP_SERVER, "GET /h\xffi HTTP/1.1\r\nHost: x\r\n\r\n" + next, "HPE_INVALID_URL"},
      {"HTTP/1.1 without Host", HTTP_SERVER, "GET /j HTTP/1.1\r\n\r\n" + next, HttpParser::kMissingHost},
      {"HTTP/1.1 in absolute form without Host", HTTP_SERVER, "GET http://x/j HTTP/1.1\r\n\r\n" + next,
       HttpParser::kMissingHost},
      {"the forms a server takes: empty lines first, bare LF, extra spaces, UTF-8 text, 1.0 without Host",
       HTTP_SERVER,
       "\r\n\nGET  /lf  HTTP/1.1\nHost: x\nX-U: \t h\xc3\xa9 \n\nGET /old?q=1 HTTP/1.0\r\n\r\n",
       "",
       {"GET /lf path=/lf query= HTTP/1.1 | Host=x | X-U=h\xc3\xa9 | body= | states=1,6,10",
        "GET /old?q=1 path=/old query=q=1 HTTP/1.0 | body= | states=1,6,10"}},
      {"a 1.0 request, and trailers kept apart from same-named headers", HTTP_SERVER,
       "GET /old HTTP/1.0\r\n\r\nPOST /p HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
       "x-a: 2\r\nLocation: /elsewhere\r\n\r\n",
       "",
       {"GET /old path=/old query= HTTP/1.0 | body= | states=1,6,10",
        "POST /p path=/p query= HTTP/1.1 | Host=x | X-A=1 | Transfer-Encoding=chunked | trailer x-a=2 | trailer "
        "Location=/elsewhere | body=abc | states=1,6,7,8,9,7,9,10"}},
      {"a response may still fold a line", HTTP_CLIENT,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\nok", "",
       {"200 OK HTTP/1.1 | X-A=1 2 | Content-Length=2 | body=ok | states=1,6,8,10"}},
  };
  for (const Row& row : rows) {
    // An empty code selects the row's own messages as the expectation; any other code means that
    // "error" must be the sole entry, with nothing served before or after it.
    const StreamCase c{row.what, row.side, row.bytes, row.code.empty() ? row.messages : std::vector<std::string>{"error"}};
    for (size_t split = 0; split <= row.bytes.size(); ++split) {
      // Declared inside the loop so that a code from one cut cannot satisfy the check for the
      // next.
      std::string code;
      ASSERT_EQ(parse(c, split, &code), c.messages) << row.what << " at " << split;
      // For a served row this also demands that the hook reported no error code at any cut.
      ASSERT_EQ(code, row.code) << row.what << " at " << split;
    }
  }
}

TEST(HttpParserTest, SerialisesHeadThenBody) {
  HttpParser parser(HTTP_CLIENT);
  HttpRequest req;
  req.SuppressDefaultHeaders(true);
  req.method = HTTP_PUT_METHOD;
  req.url = "http://h/x";
  req.body = "payload";
  // Everything the head is made from is set before this call: method, URL, body and the choice to
  // go without default headers.
  parser.SubmitRequest(&req);
  const char* data = nullptr;
  size_t len = 0;
  // Sending is a pull loop: each call hands out the next run of bytes, first the head and then the
  // body, and 0 says that nothing is left.
  ASSERT_GT(parser.GetSendData(&data, &len), 0u);
  // Host comes from the URL, without a port as none was given, and the length is that of
  // "payload". User-Agent and Accept are absent because they were suppressed.
  EXPECT_EQ(std::string(data, len), "PUT /x HTTP/1.1\r\nContent-Length: 7\r\nContent-Type: text/plain\r\nHost: h\r\n\r\n");
  ASSERT_EQ(parser.GetSendData(&data, &len), 7u);
  EXPECT_EQ(std::string(data, len), "payload");
  EXPECT_EQ(parser.GetSendData(&data, &len), 0u);
  EXPECT_FALSE(parser.WantSend());
  // A version that is not supported gives null instead of a parser, so a caller has to check the
  // result before using it.
  EXPECT_EQ(HttpParser::New(HTTP_CLIENT, 2), nullptr) << "HTTP/1 only";
}

}  // namespace
