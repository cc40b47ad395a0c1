#pragma once
// The HTTP client of every relay and connector call: the caller's total time-out and the proxy
// configured for the relay scope. Error texts never carry a proxy's userinfo.

#include <cstdint>

#include "core/error.hpp"
#include "net/http.hpp"

namespace relay {

core::Result<net::HttpClient> build_relay_http_client(std::uint32_t timeout_secs);

}  // namespace relay
