/*
 * Checks the errno lookups and the step that turns a NodeErrorInfo into a script error. The table
 * tests compare number and message for each code, then the codes that one of the lookups lacks.
 * The conversion tests build a record with a make_ helper or by hand, pass it to new_error_value,
 * store the result as the global `e` and let a script expression judge it from the script's side.
 * The last two tests cover a context whose constructor is gone, and the throwing variant, which
 * leaves the error pending in the context.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "nodecompat/core/node_error_info.h"
#include "engine/value_to_string.h"

namespace {

using namespace NodeCompat;
using core_testing::CoreContext;

struct ErrnoCase {
  const char* code;
  int64_t number;
  // A null here does not mean a missing result: the test then expects the text "unknown error" for
  // that code.
  const char* message;  // null: the message table has no row
};

// Every row of both tables: numbers as Node.js reports them on Linux.
const ErrnoCase kErrnoRows[] = {
    {"EACCES", -13, "permission denied"},        {"EADDRINUSE", -98, "address already in use"},
    {"EADDRNOTAVAIL", -99, "address not available"}, {"EAFNOSUPPORT", -97, nullptr},
    {"EAGAIN", -11, "resource temporarily unavailable"}, {"EALREADY", -114, nullptr},
    {"EBADF", -9, "bad file descriptor"},        {"ECANCELED", -125, "operation canceled"},
    {"ECONNABORTED", -103, "software caused connection abort"}, {"ECONNREFUSED", -111, "connection refused"},
    {"ECONNRESET", -104, "connection reset by peer"}, {"EDESTADDRREQ", -89, nullptr},
    {"EFAULT", -14, "bad address in system call argument"}, {"EHOSTUNREACH", -113, "host is unreachable"},
    {"EINTR", -4, "interrupted system call"},    {"EINVAL", -22, "invalid argument"},
    {"EIO", -5, "i/o error"},                    {"EISCONN", -106, nullptr},
    {"EMFILE", -24, "too many open files"},      {"EMSGSIZE", -90, nullptr},
    {"ENETDOWN", -100, nullptr},                 {"ENETUNREACH", -101, nullptr},
    {"ENOBUFS", -105, nullptr},                  {"ENOENT", -2, "no such file or directory"},
    {"ENOMEM", -12, "not enough memory"},        {"ENOSYS", -38, nullptr},
    {"ENOTCONN", -107, nullptr},                 {"ENOTSOCK", -88, nullptr},
    {"ENOTSUP", -95, nullptr},                   {"EOPNOTSUPP", -95, nullptr},
    {"EPERM", -1, "operation not permitted"},    {"EPIPE", -32, "broken pipe"},
    {"EPROTO", -71, nullptr},                    {"EPROTONOSUPPORT", -93, nullptr},
    {"ESHUTDOWN", -108, nullptr},                {"ETIMEDOUT", -110, "connection timed out"},
    {"EBUSY", -16, "resource busy or locked"},   {"EEXIST", -17, "file already exists"},
    {"EISDIR", -21, "illegal operation on a directory"}, {"ELOOP", -40, "too many symbolic links encountered"},
    {"ENAMETOOLONG", -36, "name too long"},      {"ENFILE", -23, "file table overflow"},
    {"ENOSPC", -28, "no space left on device"},  {"ENOTDIR", -20, "not a directory"},
    {"ENOTEMPTY", -39, "directory not empty"},   {"ESRCH", -3, "no such process"},
    {"ETXTBSY", -26, nullptr},                   {"EXDEV", -18, "cross-device link not permitted"},
    {"EFBIG", -27, "file too large"},
};

// The size checks make this test notice a row added to either table, which the loop alone would
// miss. The two sizes differ because the number table has 49 rows, of which 17 have no message.
// That leaves 32 messages, and E2BIG, which has a message but no number and so is not listed
// above, makes 33.
TEST(ErrnoTables, EveryRowHasItsNumberAndMessage) {
  EXPECT_EQ(errno_table().size(), std::size(kErrnoRows));
  EXPECT_EQ(errno_message_table().size(), 33u);
  for (const ErrnoCase& row : kErrnoRows) {
    EXPECT_EQ(errno_from_code(row.code), row.number) << row.code;
    EXPECT_EQ(errno_message(row.code), row.message ? row.message : "unknown error") << row.code;
  }
}

TEST(ErrnoTables, ResolverCodesFallbacksAndMisses) {
  // The resolver codes are not among the rows above, yet they have numbers too, in the -3000
  // range.
  EXPECT_EQ(errno_from_code("ENOTFOUND"), -3008);
  EXPECT_EQ(errno_from_code("EAI_AGAIN"), -3001);
  EXPECT_EQ(errno_from_code("EAI_FAIL"), -3004);
  EXPECT_EQ(errno_from_code("E2BIG"), std::nullopt);
  EXPECT_EQ(errno_message("E2BIG"), "argument list too long");
  // Lookup is case-sensitive, so "enoent" is a miss. A miss gives nullopt unless the caller passes
  // a fallback, and the fallback comes back negative whatever its sign was: 2 gives -2, and -5
  // stays -5.
  EXPECT_EQ(errno_from_code("enoent"), std::nullopt);
  EXPECT_EQ(errno_from_code("enoent", 2), -2);
  EXPECT_EQ(errno_from_code("EWHATEVER", -5), -5);
}

struct ConversionCase {
  const char* name;
  NodeErrorInfo info;
  const char* check;  // a script expression over `e` that must be true
};

class ErrorConversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(ErrorConversion, BuildsTheScriptError) {
  CoreContext c(false);
  qjs::Value e(c.ctx(), Qjs::new_error_value(c.ctx(), GetParam().info));
  // A fatal check, since the script below can say nothing useful about `e` if building the error
  // itself failed.
  ASSERT_FALSE(JS_IsException(e.get()));
  c.context->global().set("e", e);
  EXPECT_EQ(c.run(GetParam().check), "true") << GetParam().check;
}

// Only the number varies, so a case can probe how it reaches the script: 2147483647 is the largest
// int32 and 2147483648 the first value past it, and both must arrive exact.
NodeErrorInfo with_errno(int64_t v) {
  NodeErrorInfo info = make_system_error("m", "EX", v, "read", "", std::nullopt);
  return info;
}

// Leaves message and code unset, which is why the TypeError case expects an empty message. Giving
// it different constructors shows that the nested errors are attached whichever one is named, not
// just for AggregateError.
NodeErrorInfo nested(const char* ctor) {
  NodeErrorInfo info;
  info.constructor_name = ctor;
  info.errors = {make_invalid_arg_type_error("a"), make_out_of_range_error("b")};
  return info;
}

// The cases also fix when a property exists at all. An empty code, a nullopt errno and a nullopt
// port leave the property off, while port 0 is a real value and must appear. An empty list of
// nested errors still gives an `errors` array, and that property must not be enumerable.
INSTANTIATE_TEST_SUITE_P(
    Records, ErrorConversion,
    testing::Values(
        ConversionCase{"abort", make_abort_error("The operation was aborted"),
                       "e instanceof Error && e.name === 'AbortError' && e.hasOwnProperty('name') && "
                       "e.code === 'ABORT_ERR' && e.message === 'The operation was aborted'"},
        ConversionCase{"aggregate", nested("AggregateError"),
                       "e instanceof AggregateError && e.errors.length === 2 && e.errors[0] instanceof TypeError && "
                       "e.errors[1].code === 'ERR_OUT_OF_RANGE' && !Object.keys(e).includes('errors')"},
        ConversionCase{"aggregate empty", make_aggregate_error("x", "", {}),
                       "Array.isArray(e.errors) && e.errors.length === 0 && !('code' in e)"},
        ConversionCase{"nested on TypeError", nested("TypeError"),
                       "e instanceof TypeError && e.errors.length === 2 && e.message === ''"},
        ConversionCase{"errno int32", with_errno(2147483647), "e.errno === 2147483647"},
        ConversionCase{"errno double", with_errno(2147483648), "e.errno === 2147483648"},
        ConversionCase{"port zero", make_system_error("m", "ECONNREFUSED", -111, "connect", "127.0.0.1", 0),
                       "e.port === 0 && e.address === '127.0.0.1' && e.syscall === 'connect' && !('hostname' in e)"},
        ConversionCase{"no port", make_system_error("m", "E", std::nullopt, "", "", std::nullopt),
                       "!('port' in e) && !('errno' in e)"},
        ConversionCase{"not supported", make_not_supported_error("x"),
                       "e.message === 'NodeCompat libhv backend does not support x' && e.code === 'ERR_NOT_SUPPORTED'"}),
    [](const testing::TestParamInfo<ConversionCase>& param) {
      std::string n = param.param.name;
      // Test names may hold just letters, digits and underscores, so "errno int32" becomes
      // errno_int32. Case names must stay distinct after this change. The cast matters because
      // isalnum is undefined for negative char values.
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(ErrorConversion, MissingConstructorFallsBackToPlainError) {
  CoreContext c(false);
  // Must run before the conversion, which then finds no such constructor. The error falls back to
  // Error but keeps the requested name, message and code.
  c.run("delete globalThis.AggregateError");
  qjs::Value e(c.ctx(), Qjs::new_error_value(c.ctx(), make_aggregate_error("m", "C", {})));
  c.context->global().set("e", e);
  EXPECT_EQ(c.run("e instanceof Error && e.name === 'AggregateError' && e.message === 'm' && e.code === 'C'"), "true");
}

TEST(ErrorConversion, ThrowErrorInfoLeavesThePendingError) {
  CoreContext c(false);
  // The return value is just the exception marker. The error itself waits in the context until
  // getException takes it.
  EXPECT_TRUE(JS_IsException(Qjs::throw_error_info(c.ctx(), make_invalid_arg_value_error("bad"))));
  EXPECT_EQ(Qjs::value_to_string(c.context->getException()), "TypeError: bad");
}

}  // namespace
