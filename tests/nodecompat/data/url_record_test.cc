// The URL splitter, relative resolution, serialisation, origins, the query codec and the
// POSIX file-URL conversions.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "nodecompat/data/url_file_path.h"
#include "nodecompat/data/url_record.h"

namespace {

using NodeCompat::UrlRecord;

// The expected record is written in field order: protocol, user, password, hostname, port,
// pathname, search, hash.
struct ParseRow {
  const char* input;
  UrlRecord expected;
  const char* href;
  const char* origin;
};

TEST(UrlRecord, SplitsAbsoluteUrlsAsWritten) {
  // Nothing is normalised: scheme and host keep their case, port 80 stays and "/a/../b" is not
  // resolved. In "user:pa:ss@h@host" the last '@' ends the credentials and the first ':' splits
  // them, which leaves the password "pa:ss@h". Text other than a port after "]" makes the whole
  // authority the hostname. An empty hostname gives an empty origin, and an empty user name leaves
  // the password out of the href.
  const ParseRow rows[] = {
      {"HTTP://HostA:80/a/../b?x#y", {"HTTP:", "", "", "HostA", "80", "/a/../b", "?x", "#y"},
       "HTTP://HostA:80/a/../b?x#y", "HTTP://HostA:80"},
      {"http://user:pa:ss@h@host:8080", {"http:", "user", "pa:ss@h", "host", "8080", "/", "", ""},
       "http://user:pa:ss@h@host:8080/", "http://host:8080"},
      {"http://[::1]:8080/x", {"http:", "", "", "[::1]", "8080", "/x", "", ""}, "http://[::1]:8080/x",
       "http://[::1]:8080"},
      {"http://[::1]:/x", {"http:", "", "", "[::1]", "", "/x", "", ""}, "http://[::1]/x", "http://[::1]"},
      {"http://[::1]x:80/", {"http:", "", "", "[::1]x:80", "", "/", "", ""}, "http://[::1]x:80/", "http://[::1]x:80"},
      {"http://:80/", {"http:", "", "", "", "80", "/", "", ""}, "http://:80/", ""},
      {"http://host", {"http:", "", "", "host", "", "/", "", ""}, "http://host/", "http://host"},
      {"http:///x", {"http:", "", "", "", "", "/x", "", ""}, "http:///x", ""},
      {"mailto:someone", {"mailto:", "", "", "", "", "/someone", "", ""}, "mailto:///someone", ""},
      {"a:", {"a:", "", "", "", "", "/", "", ""}, "a:///", ""},
      {"http://h/p#", {"http:", "", "", "h", "", "/p", "", "#"}, "http://h/p#", "http://h"},
      {"http://h/p?", {"http:", "", "", "h", "", "/p", "?", ""}, "http://h/p?", "http://h"},
      {"c:\\x", {"c:", "", "", "", "", "/\\x", "", ""}, "c:///\\x", ""},
      {"http://:pw@h/", {"http:", "", "pw", "h", "", "/", "", ""}, "http://h/", "http://h"},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.input);
    const std::optional<UrlRecord> url = NodeCompat::parse_url(row.input);
    // A fatal check, because the lines below dereference the optional.
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, row.expected);
    EXPECT_EQ(NodeCompat::serialize_url(*url), row.href);
    EXPECT_EQ(NodeCompat::url_origin(*url), row.origin);
  }
}

TEST(UrlRecord, ResolvesRelativeReferences) {
  const std::string base = "http://h/a/b?q#f";
  // The base's directory is "/a", so "c" gives "/a/c" and surplus ".." steps stop at the root. A
  // trailing slash is lost when segments are joined ("c/" gives "/a/c"), but input that starts
  // with a slash is taken as written, dots included. The base's search and hash are not inherited,
  // even by an empty reference.
  const struct {
    const char* input;
    const char* pathname;
    const char* search;
    const char* hash;
  } rows[] = {
      {"c", "/a/c", "", ""},         {"../c", "/c", "", ""},         {"./", "/a", "", ""},
      {"c/", "/a/c", "", ""},        {"/x/../y", "/x/../y", "", ""}, {"?z", "/a/b", "?z", ""},
      {"#g", "/a/b", "", "#g"},      {"", "/a/b", "", ""},           {"//other/p", "//other/p", "", ""},
      {"../../../c", "/c", "", ""},  {"1x", "/a/1x", "", ""},        {" a", "/a/ a", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    const std::optional<UrlRecord> url = NodeCompat::parse_url(row.input, base);
    ASSERT_TRUE(url);
    // Holds for "//other/p" too: it is read as a path and does not change the host.
    EXPECT_EQ(url->hostname, "h");
    EXPECT_EQ(url->pathname, row.pathname);
    EXPECT_EQ(url->search, row.search);
    EXPECT_EQ(url->hash, row.hash);
  }
}

TEST(UrlRecord, RefusesOnlyWhatHasNoSchemeAndNoUsableBase) {
  EXPECT_FALSE(NodeCompat::parse_url(""));
  EXPECT_FALSE(NodeCompat::parse_url("/x"));
  // A scheme cannot start with a digit, so this counts as relative and there is no base to resolve
  // it against.
  EXPECT_FALSE(NodeCompat::parse_url("1http://h/"));
  EXPECT_FALSE(NodeCompat::parse_url("x", std::string_view("foo")));
  // An absolute input succeeds although the base is unusable.
  EXPECT_TRUE(NodeCompat::parse_url("http://h/", std::string_view("foo")));
  EXPECT_FALSE(NodeCompat::parse_absolute_url("no colon"));
  EXPECT_EQ(NodeCompat::parse_absolute_url(":x")->protocol, "");
}

TEST(UrlRecord, SplitsPathSegments) {
  using V = std::vector<std::string>;
  // With true the text after the last slash is dropped. For "/a/b/" that text is empty, so both
  // names stay. Empty segments are skipped in either mode.
  EXPECT_EQ(NodeCompat::split_path_segments("/a/b/c", true), (V{"a", "b"}));
  EXPECT_EQ(NodeCompat::split_path_segments("/a/b/", true), (V{"a", "b"}));
  EXPECT_EQ(NodeCompat::split_path_segments("//a//b", false), (V{"a", "b"}));
  EXPECT_EQ(NodeCompat::split_path_segments("/", true), V{});
  EXPECT_EQ(NodeCompat::resolve_relative_path("", "x/./y/"), "/x/y");
}

TEST(UrlQuery, ParsesAndSerialisesFormText) {
  const NodeCompat::QueryPairs pairs = NodeCompat::parse_query_pairs("?a=1&b=%zz+c&&d");
  // The malformed "%zz" stays literal, '+' becomes a space, the gap in "&&" counts as a pair of
  // two empty strings, and "d" gets an empty value.
  const NodeCompat::QueryPairs expected = {{"a", "1"}, {"b", "%zz c"}, {"", ""}, {"d", ""}};
  EXPECT_EQ(pairs, expected);
  // The pairs survive serialising but the text does not: the literal '%' is written as %25, and a
  // pair gets its '=' even when both sides are empty.
  EXPECT_EQ(NodeCompat::serialize_query_pairs(pairs), "a=1&b=%25zz+c&=&d=");
  EXPECT_EQ(NodeCompat::parse_query_pairs("a=1&").size(), 2u);
  EXPECT_TRUE(NodeCompat::parse_query_pairs("?").empty());
  EXPECT_EQ(NodeCompat::serialize_query_pairs({}), "");
  EXPECT_EQ(NodeCompat::form_encode("a b*~"), "a+b%2A~");
  EXPECT_EQ(NodeCompat::form_encode("\xC3\xA9"), "%C3%A9");
  // Hex digits work in either case, and an incomplete escape such as "%2%" is copied through
  // unchanged.
  EXPECT_EQ(NodeCompat::form_decode("%41%4a%4A%2%"), "AJJ%2%");
  // The explicit length 2 keeps the NUL byte, which would otherwise end the literal.
  EXPECT_EQ(NodeCompat::form_decode("%FF%00"), std::string("\xFF\0", 2));
  EXPECT_EQ(NodeCompat::parse_query_pairs("x=a=b").front().second, "a=b");
}

TEST(FileUrl, ConvertsUrlsToPosixPaths) {
  // Search, hash and port are ignored, and a host other than localhost is refused. The scheme
  // comparison is case-sensitive, since the splitter keeps "FILE:" as written. An encoded slash is
  // refused in either case because decoding it would add a path separator, while %5C is an
  // ordinary character on POSIX. A cut-off escape and one with bad digits have different messages.
  const struct {
    const char* url;
    std::optional<std::string> path;
    const char* error;
    const char* code;
  } rows[] = {
      {"file:///home/a%20b.txt", "/home/a b.txt", "", ""},
      {"file://localhost/x/y", "/x/y", "", ""},
      {"file:/x", "/x", "", ""},
      {"file:///a?x#y", "/a", "", ""},
      {"file:///a%5Cb%5c", "/a\\b\\", "", ""},
      {"file:///a%00b", std::string("/a\0b", 4), "", ""},
      {"file:///C:/x", "/C:/x", "", ""},
      {"file://server/share", std::nullopt, "File URL host must be \"localhost\" or empty on linux",
       "ERR_INVALID_FILE_URL_HOST"},
      {"file://localhost:8080/x", "/x", "", ""},
      {"FILE:///x", std::nullopt, "The URL must be of scheme file", "ERR_INVALID_FILE_URL_PATH"},
      {"http://h/x", std::nullopt, "The URL must be of scheme file", "ERR_INVALID_FILE_URL_PATH"},
      {"/no/scheme", std::nullopt, "The URL must be of scheme file", "ERR_INVALID_FILE_URL_PATH"},
      {"file:///a%2Fb", std::nullopt, "File URL path must not include encoded path separators",
       "ERR_INVALID_FILE_URL_PATH"},
      {"file:///a%2f", std::nullopt, "File URL path must not include encoded path separators",
       "ERR_INVALID_FILE_URL_PATH"},
      {"file:///a%2", std::nullopt, "URI malformed: incomplete percent escape", "ERR_INVALID_FILE_URL_PATH"},
      {"file:///a%zz", std::nullopt, "URI malformed: invalid percent escape", "ERR_INVALID_FILE_URL_PATH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    std::string error;
    std::string code;
    EXPECT_EQ(NodeCompat::file_url_to_path(row.url, &error, &code), row.path);
    // Rows that succeed expect both strings to stay empty.
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(code, row.code);
  }
  EXPECT_FALSE(NodeCompat::file_url_to_path("nothing"));  // no error text asked for
}

TEST(FileUrl, ConvertsPathsToUrls) {
  // Encoded the same way as the results, so the relative rows hold in whatever directory the test
  // runs.
  const std::string cwd = NodeCompat::encode_file_url_path(std::filesystem::current_path().string());
  // Dot segments are resolved and doubled slashes collapse, but the trailing slash of "/x/" is
  // kept. The empty path means the root, whereas "." means the working directory.
  const struct {
    std::string path;
    std::string url;
  } rows[] = {
      {"/a b/\xC3\xA9", "file:///a%20b/%C3%A9"},
      {"/a/../b/./c//d", "file:///b/c/d"},
      {"/x/", "file:///x/"},
      {"/a\\b#?%@", "file:///a%5Cb%23%3F%25%40"},
      {"", "file:///"},
      {"/", "file:///"},
      {"/..", "file:///"},
      {"rel/x", "file://" + cwd + "/rel/x"},
      {".", "file://" + cwd},
      {"//srv/share", "file:///srv/share"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(NodeCompat::path_to_file_url(row.path), row.url);
  }
  std::string error;
  // A NUL is refused in this direction, although file_url_to_path decodes %00 into one.
  EXPECT_FALSE(NodeCompat::path_to_file_url(std::string("/a\0b", 4), &error));
  EXPECT_EQ(error, "Path must not contain NUL bytes");
  // What the one side writes, the other reads back.
  const std::string odd = "/t m p/a\\b%41/\xE2\x82\xAC";
  // The literal "%41" tests the escaping: its '%' has to be written as %25, or the path would come
  // back with an "A" in its place.
  EXPECT_EQ(NodeCompat::file_url_to_path(*NodeCompat::path_to_file_url(odd)), odd);
}

}  // namespace
