// The gateway table's rows: names, SOCKS variants and default ports in the
// order the forward file looks them up.
#include "request/gateways.h"

#include <gtest/gtest.h>

namespace {

TEST(GatewayTable, RowsInOrderWithDirectAsDefault) {
  const char* names[] = {"direct", ".", "socks", "socks4", "socks4a"};
  int row = 0;
  for (; gateway_table[row].name != nullptr; ++row) {
    ASSERT_LT(row, 5);
    EXPECT_STREQ(names[row], gateway_table[row].name);
    EXPECT_FALSE(gateway_table[row].forward_host);
  }
  EXPECT_EQ(5, row);
  EXPECT_STREQ("direct", default_gateway()->name);
  EXPECT_EQ(1080, gateway_table[4].socks_port);
  EXPECT_EQ(socks_4a, gateway_table[4].socks_type);
}

}  // namespace
