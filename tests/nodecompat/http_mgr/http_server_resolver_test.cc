// A listen host that does not resolve fails at the resolver step under its own code.

#include <gtest/gtest.h>

#include "http_server_rig.h"

namespace http_server_test {
namespace {

TEST(HttpServerResolver, UnresolvableHostIsNotFound) {
  ServerOwner owner;
  const int32_t id = HttpMgr::CreateServer(owner.owner(), {});
  EXPECT_EQ(HttpMgr::ListenServer(id, "no-such-host.invalid", 0, {}), NodeCompat::HttpListenResult::Failed);
  ASSERT_TRUE(owner.pump_until_type(HttpEventType::ServerError));
  const HttpEvent* e = owner.last(HttpEventType::ServerError);
  EXPECT_EQ(e->errorCode, "ENOTFOUND");
  EXPECT_EQ(e->syscall, "getaddrinfo");
  EXPECT_EQ(e->errnoValue, -3008);
  EXPECT_EQ(e->address, "no-such-host.invalid");
}

}  // namespace
}  // namespace http_server_test
