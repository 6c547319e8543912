/*
 * Feeds request heads from one table through parseRequestHead and compares method, path and body
 * length with the expected values, or expects no result where the head breaks a rule.
 */
#include "harness/request.h"

#include <gtest/gtest.h>

namespace kelvo::harness {
namespace {

TEST(HarnessRequest, HeadsAreReadWithTheirBounds) {
  struct Case {
    std::string_view head;
    bool ok;
    std::string_view method, path;
    std::size_t length;
  };
  // 64u << 20 is 67108864, so that length is accepted and 67108865 is refused. The row of nines is
  // refused as soon as the running value passes the limit, long before it could overflow.
  const Case cases[] = {
      {"POST /t/call HTTP/1.1\r\nHost: x\r\nContent-Length: 12", true, "POST", "/t/call", 12},
      {"GET /t/events?x=1#f HTTP/1.1\r\ncontent-LENGTH:\t7 \r\nX: y", true, "GET", "/t/events", 7},
      {"GET / HTTP/1.1", true, "GET", "/", 0},
      {"GET /HTTP/1.1", false, "", "", 0},
      {" / HTTP/1.1", false, "", "", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -1", false, "", "", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 12abc", false, "", "", 0},
      {"POST / HTTP/1.1\r\nContent-Length:", false, "", "", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 67108864", true, "POST", "/", 64u << 20},
      {"POST / HTTP/1.1\r\nContent-Length: 67108865", false, "", "", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head));
    auto r = parseRequestHead(c.head);
    ASSERT_EQ(r.has_value(), c.ok);
    // A refused head has no fields to compare.
    if (!r) continue;
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->length, c.length);
  }
}

}  // namespace
}  // namespace kelvo::harness
