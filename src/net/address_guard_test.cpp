/*
 * Checks the address guard against two lists of literal addresses, one it must accept and one it
 * must refuse, printing the address that fails.
 */
#include "net/address_guard.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AddressGuard, PublicAddressesOnly) {
  for (const char* ok : {"1.1.1.1", "8.8.8.8", "223.5.5.5", "172.32.0.1", "100.128.0.1", "2606:4700::1111",
                         "::ffff:93.184.216.34", "2002:0808:0808::1"})
    EXPECT_TRUE(net::is_public_address(ok)) << ok;
  for (const char* refused : {"127.0.0.1", "127.1.2.3", "0.0.0.0", "10.1.2.3", "172.16.0.1", "172.31.255.255",
                              "192.168.1.1", "169.254.169.254", "100.64.0.1", "224.0.0.1", "239.255.255.250",
                              "255.255.255.255", "240.0.0.1", "192.0.2.1", "::1", "::", "fe80::1", "fc00::1",
                              "fd12:3456::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a9fe:a9fe",
                              "2002:7f00:0001::1", "2001:db8::1", "::ffff:0:7f00:1", "::ffff:0:808:808",
                              "64:ff9b:1::a00:1", "64:ff9b:1:ffff::1", "not an address", ""})
    EXPECT_FALSE(net::is_public_address(refused)) << refused;
}

}  // namespace
