#include "net/address_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace net {

namespace {

bool is_public_v4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||    // "this network"
           in(0x0A000000, 8) ||    // private
           in(0x64400000, 10) ||   // shared address space (carrier NAT)
           in(0x7F000000, 8) ||    // loopback
           in(0xA9FE0000, 16) ||   // link-local
           in(0xAC100000, 12) ||   // private
           in(0xC0000000, 24) ||   // IETF protocol assignments
           in(0xC0000200, 24) ||   // documentation
           in(0xC0A80000, 16) ||   // private
           in(0xC6120000, 15) ||   // benchmarking
           in(0xC6336400, 24) ||   // documentation
           in(0xCB007100, 24) ||   // documentation
           in(0xE0000000, 4) ||    // multicast
           in(0xF0000000, 4));     // reserved and broadcast
}

}  // namespace

bool is_public_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return is_public_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  const bool zero_head = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
  if (zero_head && b[10] == 0xff && b[11] == 0xff)  // IPv4-mapped
    return is_public_v4((std::uint32_t{b[12]} << 24) | (b[13] << 16) | (b[14] << 8) | b[15]);
  if (zero_head && b[10] == 0 && b[11] == 0) return false;  // ::, ::1 and the old IPv4-compatible form
  // ::ffff:0:0:0/96, the translated (SIIT) form of an IPv4 address.
  if (std::all_of(b, b + 8, [](unsigned char c) { return c == 0; }) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 &&
      b[11] == 0)
    return false;
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01)
    return false;  // 64:ff9b:1::/48, NAT64 for local use
  if (b[0] == 0xff) return false;                           // multicast
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local (deprecated)
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b)                 // NAT64: the IPv4 inside
    return is_public_v4((std::uint32_t{b[12]} << 24) | (b[13] << 16) | (b[14] << 8) | b[15]);
  if (b[0] == 0x20 && b[1] == 0x02)  // 6to4: the IPv4 inside
    return is_public_v4((std::uint32_t{b[2]} << 24) | (b[3] << 16) | (b[4] << 8) | b[5]);
  return true;
}

}  // namespace net
