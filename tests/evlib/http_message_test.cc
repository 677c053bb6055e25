/*
 * Checks the text that HttpRequest and HttpResponse produce, with messages built in memory and no
 * parser or connection involved. A test sets fields, headers, cookies or flags, then compares
 * dumped text, often as one whole string, so that order, spelling and filled-in lines all count.
 * Headers live in two places, an ordered list and a lookup table, and much of the first test is
 * about which of them wins. The listed-head test has no literal expectation: it holds two writers
 * against each other.
 */
#include "evlib/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The header lines of a message, as the head would carry them.
std::string header_lines(HttpMessage& msg) {
  // Neither the start line nor the closing empty line is in the result, so the expected texts
  // below end with the last header's CRLF.
  std::string out;
  msg.DumpHeaders(out);
  return out;
}

TEST(HttpMessageTest, OrderedListKeepsRepeatsPositionsAndTheTableAuthority) {
  struct Case {
    const char* what;
    // The lambdas in the table capture nothing, which is what lets them convert to this plain
    // function pointer.
    void (*build)(HttpResponse&);
    const char* lines;
  };
  const Case cases[] = {
      {"repeated Set-Cookie in order, the table answers the last",
       [](HttpResponse& r) {
         // Both lines stay in the list, while the table has one entry per name and ends up with
         // "b=2".
         r.AddHeader("Set-Cookie", "a=1");
         r.AddHeader("Set-Cookie", "b=2");
       },
       "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n"},
      {"SetHeader takes the first position and the new spelling, later ones go",
       [](HttpResponse& r) {
         r.AddHeader("X-TAG", "1");
         r.AddHeader("Other", "o");
         r.AddHeader("x-tag", "2");
         // The list holds X-TAG, Other, x-tag at this point: the first slot becomes "X-Tag: 3",
         // Other keeps its place and the last slot is dropped.
         r.SetHeader("X-Tag", "3");
       },
       "X-Tag: 3\r\nOther: o\r\nContent-Length: 0\r\n"},
      {"DelHeader removes every spelling from list and table",
       [](HttpResponse& r) {
         r.AddHeader("X-Gone", "1");
         r.AddHeader("x-gone", "2");
         r.AddHeader("Kept", "k");
         r.DelHeader("X-GONE");
       },
       "Kept: k\r\nContent-Length: 0\r\n"},
      {"a table-only header follows the list",
       [](HttpResponse& r) {
         // Writing to the table directly bypasses the list. Content-Length also comes from outside
         // the list, so both follow B, in the table's order.
         r.headers["Zeta-First"] = "t";
         r.AddHeader("B", "1");
       },
       "B: 1\r\nContent-Length: 0\r\nZeta-First: t\r\n"},
      {"pseudo headers and names that would break the line are never written",
       [](HttpResponse& r) {
         // A name is left out when it holds a colon, a CR or an LF, since each of these would
         // change how the line is read.
         r.AddHeader(":status", "200");
         r.AddHeader("X-A\r\nInjected", "v");
         r.AddHeader("Bad:Name", "v");
         r.AddHeader("X-Lf\n", "v");
         r.AddHeader("Fine", "ok");
       },
       "Fine: ok\r\nContent-Length: 0\r\n"},
      {"values and cookie texts have their line breaks escaped",
       [](HttpResponse& r) {
         // The CRLF comes out as four visible characters, backslash r backslash n, so the value
         // stays on one line.
         r.AddHeader("X-V", "a\r\nInjected: 1");
         HttpCookie c;
         c.name = "s";
         c.value = "x\r\nInjected: 2";
         r.cookies.push_back(c);
       },
       "X-V: a\\r\\nInjected: 1\r\nContent-Length: 0\r\nSet-Cookie: s=x\\r\\nInjected: 2\r\n"},
  };
  for (const Case& c : cases) {
    HttpResponse r;
    // The flag has to be on before the case runs, because SetHeader and DelHeader act while the
    // case is being built, not when it is dumped.
    r.set_ordered_headers(true);
    c.build(r);
    EXPECT_EQ(header_lines(r), c.lines) << c.what;
  }

  HttpResponse two;
  two.set_ordered_headers(true);
  two.AddHeader("Set-Cookie", "a=1");
  two.AddHeader("set-cookie", "b=2");
  // Lookup ignores case and gives the value added last.
  EXPECT_EQ(two.GetHeader("SET-COOKIE"), "b=2");
  EXPECT_EQ(two.headers.begin()->first, "Set-Cookie") << "the first spelling stays in the table";

  // Without the flag SetHeader leaves the list alone and the table order rules.
  HttpResponse plain;
  plain.AddHeader("B", "1");
  // Only the table changes to "2"; the list keeps its one entry, "1". The two dumps below
  // therefore disagree about B.
  plain.SetHeader("b", "2");
  plain.SetHeader("A", "x");
  EXPECT_EQ(plain.header_list.size(), 1u);
  EXPECT_EQ(header_lines(plain), "A: x\r\nB: 2\r\nContent-Length: 0\r\n");
  std::string list_first;
  // With true the list's "B: 1" is written first, and the table adds only names the list lacks, so
  // its "2" does not appear.
  plain.DumpHeaders(list_first, true);
  EXPECT_EQ(list_first, "B: 1\r\nA: x\r\nContent-Length: 0\r\n") << "streamed heads write the list first";
}

TEST(HttpMessageTest, DefaultRequestHeadersCanBeSuppressedForGood) {
  HttpRequest req;
  // A new request carries these defaults at once, before any dump.
  EXPECT_EQ(req.GetHeader("User-Agent"), HttpRequest::kDefaultUserAgent);
  EXPECT_EQ(req.GetHeader("Accept"), "*/*");
  EXPECT_TRUE(req.redirect());
  EXPECT_EQ(req.timeout, 60);

  req.SuppressDefaultHeaders(true);
  EXPECT_EQ(req.headers.count("User-Agent") + req.headers.count("Accept"), 0u);
  // This differs from a response's date suppression, which Reset clears.
  req.Reset();
  EXPECT_EQ(req.headers.count("User-Agent") + req.headers.count("Accept"), 0u) << "a reset keeps them away";

  // Set by hand while the defaults are off, so that switching them on again has one header to keep
  // and one to restore.
  req.headers["Accept"] = "text/html";
  req.SuppressDefaultHeaders(false);
  EXPECT_EQ(req.GetHeader("Accept"), "text/html") << "only missing ones come back";
  EXPECT_EQ(req.GetHeader("User-Agent"), HttpRequest::kDefaultUserAgent);
}

TEST(HttpMessageTest, ResponseStatusLineAndDate) {
  HttpResponse r;
  r.status_code = 404;
  // Without headers or body, what is left is the status line and the empty line; the phrase is
  // derived from the code.
  EXPECT_EQ(r.Dump(false, false), "HTTP/1.1 404 Not Found\r\n\r\n");
  // CR and LF each turn into a space, hence two spaces, and the text cannot end the status line
  // early.
  r.SetStatusText("Two\r\nWords");
  EXPECT_EQ(r.status_text, "Two  Words");
  EXPECT_EQ(r.Dump(false, false), "HTTP/1.1 404 Two  Words\r\n\r\n");
  r.status_code = 599;
  // An empty text drops the custom phrase, and 599 has no standard one, so the placeholder shows.
  r.SetStatusText("");
  EXPECT_EQ(r.status_message(), "<unknown>");

  HttpResponse dated;
  EXPECT_NE(dated.Dump(true, false).find("\r\nDate: "), std::string::npos);
  HttpResponse undated;
  undated.set_suppress_date(true);
  undated.body = "hi";
  // Comparing the whole text also proves that no Date line was written.
  EXPECT_EQ(undated.Dump(true, true), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi");
  // Suppression stops only the automatic date; one set explicitly is still written.
  undated.SetHeader("Date", "mine");
  EXPECT_NE(undated.Dump(true, false).find("Date: mine\r\n"), std::string::npos);
  undated.Reset();
  EXPECT_FALSE(undated.suppress_date());
  EXPECT_EQ(undated.status_code, 200);
}

TEST(HttpMessageTest, RequestUrlHostAndHead) {
  HttpRequest req;
  req.SuppressDefaultHeaders(true);
  // The user part and the fragment must reach neither the request target nor the Host header.
  req.url = "https://user@example.com:8443/a/b?x=1#frag";
  EXPECT_TRUE(req.IsHttps());
  req.method = HTTP_POST_METHOD;
  req.body = "{}";
  req.headers["Content-Type"] = "application/json";
  EXPECT_EQ(req.Dump(true, true),
            "POST /a/b?x=1 HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: application/json\r\nHost: "
            "example.com:8443\r\n\r\n{}");
  // ParseUrl was not called here: the port was filled in by the calls above.
  EXPECT_EQ(req.port, 8443);

  HttpRequest v6;
  v6.url = "http://[::1]/";
  v6.ParseUrl();
  EXPECT_EQ(v6.host, "::1");
  // The host is kept without brackets for connecting, but the header needs them, and the default
  // port is left out.
  EXPECT_EQ(v6.GetHeader("Host"), "[::1]");
  EXPECT_FALSE(v6.IsHttps());
}

TEST(HttpMessageTest, KeepAliveFollowsVersionAndConnection) {
  struct Case {
    unsigned short minor;
    const char* connection;
    bool keep;
  };
  // HTTP/1.1 stays open unless told "close"; HTTP/1.0 closes unless told "keep-alive", in any
  // case.
  const Case cases[] = {{1, nullptr, true},         {1, "close", false}, {0, nullptr, false},
                        {0, "Keep-Alive", true},    {1, "Upgrade", true}, {1, "keep-alive, Upgrade", true}};
  for (const Case& c : cases) {
    HttpRequest req;
    req.http_minor = c.minor;
    if (c.connection) req.headers["Connection"] = c.connection;
    EXPECT_EQ(req.IsKeepAlive(), c.keep) << c.minor << " " << (c.connection ? c.connection : "-");
  }
  HttpRequest up;
  up.headers["Connection"] = "keep-alive, Upgrade";
  // Connection alone is not enough: the Upgrade header must be there too.
  EXPECT_FALSE(up.IsUpgrade());
  up.headers["Upgrade"] = "websocket";
  EXPECT_TRUE(up.IsUpgrade());
}

// A head written from its lines alone must be the head Dump writes for the same lines added
// to a response one by one when its maker frames it: nothing is filled in by either.
TEST(HttpMessageTest, ListedResponseHeadIsTheDumpOfTheSameLines) {
  struct Case {
    const char* what;
    std::vector<http_header_line> lines;
    std::string body;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"a body, but no length or type made up",
       {{"X-A", "1"}, {"Date", "Mon, 14 Dec 2026 03:00:00 GMT"}, {"Connection", "keep-alive"}}, "hello", 200, "OK"},
      {"empty body: no zero length either", {{"Connection", "close"}}, "", 200, ""},
      {"the maker's own length and type, in any case", {{"content-type", "a/b"}, {"CONTENT-LENGTH", "3"}}, "abc",
       201, "Created"},
      {"repeats in order, unwritable names left out, line breaks escaped",
       {{"Set-Cookie", "a=1"}, {"Bad:Name", "x"}, {"Set-Cookie", "b=2\r\nInjected: 1"}, {"", "empty"}}, "", 404, ""},
      {"an unknown code without text, HTTP/1.0", {{"X", "y"}}, "z", 299, ""},
  };
  for (const Case& c : cases) {
    HttpResponse resp;
    resp.status_code = c.status;
    resp.SetStatusText(c.text);
    resp.set_suppress_date(true);
    resp.set_ordered_headers(true);
    // Stops Content-Length and Content-Type from being made up, as the line above does for Date;
    // the other writer adds none of them.
    resp.set_message_flag(HttpMessage::kHeadersAsSet, true);
    if (c.status == 299) resp.http_minor = 0;
    for (const auto& [name, value] : c.lines) resp.AddHeader(name, value);
    resp.body = c.body;
    const std::string dumped = resp.Dump(true, true);
    std::string listed;
    // This writer gets no body, so the body is appended before the comparison.
    http_dump_listed_response_head(listed, resp.http_major, resp.http_minor, c.status, c.text, c.lines);
    EXPECT_EQ(listed + c.body, dumped) << c.what;
  }
}

TEST(HttpMessageTest, CookiesReadAndWrite) {
  HttpCookie c;
  ASSERT_TRUE(c.parse("sid=abc; Path=/; Max-Age=60; Secure; HttpOnly; SameSite=Lax"));
  EXPECT_EQ(c.name, "sid");
  EXPECT_EQ(c.value, "abc");
  EXPECT_EQ(c.dump(), "sid=abc; Path=/; Max-Age=60; Secure; HttpOnly; SameSite=Lax");
  // Without "=" there is no name and value pair, and parsing reports failure.
  EXPECT_FALSE(c.parse("novalue"));
}

}  // namespace
