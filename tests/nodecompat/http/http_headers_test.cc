/*
 * Pins how HTTP headers are checked, merged, joined and listed, plus the related content-length,
 * URL and method rules. Plain C++ rules are called directly, while rules that read or build script
 * values go through an HttpContext, which evaluates script text and hands results back as JSON to
 * compare. Script failures are compared as one text of error name, code and message joined by
 * bars. Much of the checking concerns letter case and order: some results use lower-case keys
 * while others must keep the spelling and the order in which headers were set.
 */
#include <gtest/gtest.h>

#include "http_test_context.h"
#include "nodecompat/http/http_header_functions.h"
#include "nodecompat/http/http_header_lists.h"
#include "nodecompat/http/http_header_rules.h"

namespace {

using namespace NodeCompat::Qjs;
using http_testing::HttpContext;

// Names and values follow different rules. A name must be a non-empty token of ASCII characters,
// so the UTF-8 bytes C3 A9 are refused, while a value may be empty and may hold a tab or bytes
// from 0x80 up.
TEST(HttpHeaderRules, NamesMustBeTokensAndValuesFreeOfControlBytes) {
  struct Case {
    std::string name;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"X-Custom_Name~1", true},
                                         {"!#$%&'*+-.^_`|~", true},
                                         {"a b", false},
                                         {"a:b", false},
                                         {"caf\xc3\xa9", false},
                                         {"", false},
                                         {"a\x7f", false}}) {
    // The checker returns an error or an empty optional, so a valid name is one with no value in
    // the result.
    EXPECT_EQ(!check_header_name(c.name).has_value(), c.valid) << c.name;
  }
  auto error = check_header_name("a b");
  // Stops the test here if there is no error, because the next lines dereference the optional.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->constructor_name, "TypeError");
  EXPECT_EQ(error->code, "ERR_INVALID_HTTP_TOKEN");
  EXPECT_EQ(error->message, "Header name must be a valid HTTP token [\"a b\"]");

  for (const char* good : {"", "a\tb", "caf\xc3\xa9", "\x80\xff"}) EXPECT_FALSE(check_header_value("X", good)) << good;
  for (const char* bad : {"a\rb", "a\nb", "a\x7f", "\x01"}) {
    auto refused = check_header_value("X-Name", bad);
    ASSERT_TRUE(refused) << bad;
    EXPECT_EQ(refused->code, "ERR_INVALID_CHAR");
    EXPECT_EQ(refused->message, "Invalid character in header content [\"X-Name\"]");
  }
}

// The flag decides what repeated single-value headers do. With false the first one wins, so Host a
// and b give "a" and Content-Length 5 and 6 give "5"; with true they are joined as "a, b" and "5,
// 6". Cookie joins with a semicolon, Set-Cookie stays an array and Accept joins with a comma under
// both settings.
TEST(HttpHeaderRules, IncomingDuplicatesFollowNodeRules) {
  HttpContext node;
  HeaderPairs pairs = {{"Host", "a"},       {"host", "b"},       {"Cookie", "x=1"}, {"cookie", "y=2"},
                       {"Set-Cookie", "s1"}, {"set-cookie", "s2"}, {"Accept", "p"},   {"accept", "q"},
                       {"Content-Length", "5"}, {"content-length", "6"}};
  EXPECT_EQ(node.json(build_headers_object(node.ctx, pairs, false)),
            R"({"host":"a","cookie":"x=1; y=2","set-cookie":["s1","s2"],"accept":"p, q","content-length":"5"})");
  EXPECT_EQ(node.json(build_headers_object(node.ctx, pairs, true)),
            R"({"host":"a, b","cookie":"x=1; y=2","set-cookie":["s1","s2"],"accept":"p, q","content-length":"5, 6"})");
  // With a null prototype, a lookup such as h.toString finds nothing inherited, so a header name
  // cannot be confused with a built-in property.
  node.set_global("h", build_headers_object(node.ctx, {}, false));
  EXPECT_EQ(node.run("Object.getPrototypeOf(h) === null"), "true");

  // The distinct form never joins: even the single X value arrives as an array of one, under its
  // lower-case key.
  node.set_global("d", build_headers_distinct(node.ctx, {{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"X", "1"}}));
  EXPECT_EQ(node.run("JSON.stringify(d) + (Object.getPrototypeOf(d) === null)"),
            R"({"set-cookie":["a","b"],"x":["1"]}true)");
  // The raw form is one flat array alternating name and value, with the spelling kept.
  EXPECT_EQ(node.json(new_raw_header_array(node.context, {{"Host", "a"}, {"set-cookie", "b"}})),
            R"(["Host","a","set-cookie","b"])");
  // False here does not mean that duplicates get joined: the merge above kept only the first Host
  // when its flag was false.
  EXPECT_FALSE(is_single_value_header("Host"));
  EXPECT_FALSE(is_single_value_header("set-cookie"));
  EXPECT_TRUE(is_single_value_header("user-agent"));
}

TEST(HttpHeaderRules, ValueTextsJoinArraysByTheirHeadersSeparator) {
  HttpContext node;
  struct Case {
    const char* name;
    const char* value;
    const char* text;
  };
  // A separator is written only once the text so far is non-empty. So a leading empty item
  // vanishes and ['', 'y'] gives "y", while later empty items still show: ['x', '', 'z'] grows
  // from "x" to "x, " to "x, , z".
  for (const Case& c : std::vector<Case>{{"Cookie", "['a=1', 'b=2']", "a=1; b=2"},
                                         {"Accept", "['x', 'y']", "x, y"},
                                         {"Accept", "['', 'y']", "y"},
                                         {"Accept", "['x', '']", "x, "},
                                         {"Accept", "['x', '', 'z']", "x, , z"},
                                         {"X", "42", "42"},
                                         {"X", "null", "null"}}) {
    // The parentheses make the script text an expression, so its value comes back to be converted.
    qjs::Value value = node.eval(std::string("(") + c.value + ")");
    EXPECT_EQ(header_value_to_text(node.ctx, c.name, value.get()), c.text) << c.name << " " << c.value;
  }
  // Only undefined is refused here; null became the text "null" in the table above.
  EXPECT_EQ(node.thrown([&] { header_value_to_text(node.ctx, "X-A", JS_UNDEFINED); }),
            "TypeError|ERR_HTTP_INVALID_HEADER_VALUE|Invalid value undefined for header X-A");
}

// One read fills two results: the map holds joined text under the name as written, and the entry
// list holds a record with separate values under the lower-case name. The six properties give five
// entries, because the two spellings of content-type share one.
TEST(HttpHeaderRules, HeadersObjectsBecomeRecordsAndJoinedTexts) {
  HttpContext node;
  HeaderMap map;
  HeaderEntryList entries;
  read_headers_object(node.ctx, node.eval("({'Content-Type': 'a', n: 5, Cookie: ['a=1', 'b=2'], "
                                          "Accept: ['x', 'y'], empty: [], 'content-type': 'b'})"),
                      map, &entries);
  EXPECT_EQ(map.at("n"), "5");
  EXPECT_EQ(map.at("Cookie"), "a=1; b=2");
  EXPECT_EQ(map.at("Accept"), "x, y");
  EXPECT_EQ(map.at("empty"), "");
  // content-type set twice: one item, in the first one's place, holding the second.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].first, "content-type");
  EXPECT_EQ(entries[0].second.rawName, "content-type");
  EXPECT_EQ(entries[0].second.values, std::vector<std::string>{"b"});
  // The record keeps the items apart and notes that they came as an array, which the joined map
  // text "a=1; b=2" can no longer tell.
  EXPECT_EQ(entries[2].second.values, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(entries[2].second.array);
  // An empty array still makes an entry, with no values, while the map shows it as empty text.
  EXPECT_TRUE(entries[4].second.values.empty());
  // The number stays a number for getHeader; natively made records show their texts.
  EXPECT_EQ(node.json(header_entry_to_value(node.ctx, entries[1].second)), "5");
  HttpHeaderRecord native;
  native.values = {"v1", "v2"};
  // Without the array flag only the first value is shown, even though the record holds two.
  EXPECT_EQ(node.json(header_entry_to_value(node.ctx, native)), R"("v1")");
  native.array = true;
  EXPECT_EQ(node.json(header_entry_to_value(node.ctx, native)), R"(["v1","v2"])");

  // Non-objects are ignored; a bad name or value throws and keeps what came before it.
  HeaderMap untouched;
  // The entry list is optional; a null pointer asks for the map alone.
  read_headers_object(node.ctx, node.eval("'text'"), untouched, nullptr);
  EXPECT_TRUE(untouched.empty());
  struct Bad {
    const char* headers;
    const char* error;
  };
  // Each object sets ok first and the faulty header second, so the order of properties decides
  // what is left behind. In the last case the doubled backslashes reach the script as escapes,
  // which turn them into a real CR and LF inside the value.
  for (const Bad& bad : std::vector<Bad>{
           {"({ok: 1, 'bad name': 2})", "TypeError|ERR_INVALID_HTTP_TOKEN|Header name must be a valid HTTP token [\"bad name\"]"},
           {"({ok: 1, x: ['a', undefined]})", "TypeError|ERR_HTTP_INVALID_HEADER_VALUE|Invalid value undefined for header x"},
           {"({ok: 1, x: undefined})", "TypeError|ERR_HTTP_INVALID_HEADER_VALUE|Invalid value undefined for header x"},
           {"({ok: 1, x: 'a\\r\\nInjected: 1'})", "TypeError|ERR_INVALID_CHAR|Invalid character in header content [\"x\"]"}}) {
    HeaderMap partial;
    EXPECT_EQ(node.thrown([&] { read_headers_object(node.ctx, node.eval(bad.headers), partial, nullptr); }), bad.error);
    // Reading is not all or nothing: after a throw, the caller's map still holds the headers read
    // earlier.
    EXPECT_EQ(partial.count("ok"), 1u) << bad.headers;
  }
}

TEST(HttpHeaderRules, RequestAndResponseNameListsKeepFirstSetOrder) {
  HttpContext node;
  HttpRequestEntry request;
  // The map key is the lower-case name, and rawName keeps the spelling that the raw list returns.
  request.headers["x-a"].rawName = "X-A";
  request.headers["accept"].rawName = "accept";
  request.headerNames = {"x-a", "gone", "accept"};  // a removed name leaves no gap
  EXPECT_EQ(node.json(new_header_name_array(node.context, request, false)), R"(["x-a","accept"])");
  EXPECT_EQ(node.json(new_header_name_array(node.context, request, true)), R"(["X-A","accept"])");

  HttpResponseEntry response;
  response.rawNames = {{"x-b", "X-B"}, {"date", "Date"}};
  // The order comes from this separate list, which holds lower-case keys into rawNames.
  response.rawNameOrder = {"x-b", "date"};
  EXPECT_EQ(node.json(header_names_array(node.ctx, response, false)), R"(["x-b","date"])");
  EXPECT_EQ(node.json(header_names_array(node.ctx, response, true)), R"(["X-B","Date"])");
}

TEST(HttpHeaderRules, ContentLengthIsPlainDigitsWithinSigned64Bits) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  // The limit is the signed maximum although the result type is unsigned, so 9223372036854775808
  // is refused even though it would fit. Larger texts show why overflow must be caught while
  // reading digits: in 64 bits, 18446744073709551616 would wrap to 0 and 99999999999999999999 to
  // 7766279631452241919, both within the limit.
  for (const Case& c : std::vector<Case>{{"005", 5},
                                         {"0", 0},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", std::nullopt},
                                         {"18446744073709551615", std::nullopt},
                                         {"18446744073709551616", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {"+5", std::nullopt},
                                         {"5 ", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"", std::nullopt},
                                         {"5a", std::nullopt}}) {
    HttpResponseEntry entry;
    entry.joinedHeaders["content-length"] = c.text;
    EXPECT_EQ(parse_content_length(entry), c.value) << '"' << c.text << '"';
  }
  // A missing header gives the same empty result as a malformed one, so a caller cannot tell them
  // apart from this value alone.
  EXPECT_EQ(parse_content_length(HttpResponseEntry{}), std::nullopt);
  // The body's byte count comes first and the header's second; swapping them would still compile
  // but reverse the message.
  EXPECT_EQ(make_content_length_mismatch_error(10, 5).message,
            "Response body's content-length of 10 byte(s) does not match the content-length of 5 byte(s) set in "
            "header");
}

TEST(HttpHeaderRules, UrlsMethodsAndJoins) {
  // An IPv6 host needs brackets so that its colons are not read as the port separator. Port 0
  // leaves the port out, an empty path becomes a slash, and 443 is written even for https.
  EXPECT_EQ(format_request_url({"http:", "", "::1", 8080, ""}), "http://[::1]:8080/");
  EXPECT_EQ(format_request_url({"http:", "", "::1", 0, ""}), "http://[::1]/");
  EXPECT_EQ(format_request_url({"https:", "u:p", "example.test", 443, "/a?b"}), "https://u:p@example.test:443/a?b");
  for (const char* bodyless : {"GET", "head", "Delete", "OPTIONS", "trace", "CONNECT"}) {
    EXPECT_FALSE(uses_chunked_encoding_by_default(bodyless)) << bodyless;
  }
  // Anything but an exact method name, ignoring case, counts as having a body: the empty method
  // and "get " with its trailing space both use chunked encoding.
  for (const char* with_body : {"Post", "PUT", "PATCH", "", "get "}) {
    EXPECT_TRUE(uses_chunked_encoding_by_default(with_body)) << with_body;
  }
  EXPECT_EQ(join_values("cookie", {"a", "b"}), "a; b");
  EXPECT_EQ(join_values("Cookie", {"a", "b"}), "a, b");  // keys are lower case: only "cookie" matches
  // The leading empty value leaves no separator, but the one between a and b does, as in the array
  // texts above.
  EXPECT_EQ(join_values("x", {"", "a", "", "b"}), "a, , b");
  EXPECT_TRUE(has_header_name_ignoring_case({{"AuthoriZation", "x"}}, "authorization"));
  // The whole name must match; sharing the beginning "host" is not enough.
  EXPECT_FALSE(has_header_name_ignoring_case({{"Host-X", "x"}}, "host"));
}

}  // namespace
