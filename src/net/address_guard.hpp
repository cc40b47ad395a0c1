#pragma once
// Which addresses a connection made for outside input may reach: the web tools' client and the
// command sandboxes' proxy judge each address they connect to (after name resolution) here, so
// neither reaches this machine's own services or the local network. Stateless; any thread.

#include <string_view>

namespace net {

// True for a public address (IPv4 or IPv6 text, IPv4-mapped IPv6 read as its IPv4 address):
// loopback, link-local, private, unique-local, multicast, unspecified, documentation, reserved
// and the translated and NAT64 forms of such addresses are not.
bool is_public_address(std::string_view address);

}  // namespace net
