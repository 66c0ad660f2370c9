#pragma once
// Reading host names out of addresses, and which of them are loopback.
//
// No state, no locks; usable from any thread.

#include <string_view>

namespace rpa::sys {

// The host part of "HOST:PORT", "[HOST]:PORT", "HOST" or a bare IPv6
// address (more than one colon, no brackets). An unclosed bracket gives
// "" (no host).
std::string_view HostOf(std::string_view address);

// "localhost", an IPv4 address in 127.0.0.0/8, ::1, or an IPv4-mapped
// IPv6 address in 127.0.0.0/8. Names other than "localhost" never count
// ("127.example.com" is a name).
bool IsLoopbackHost(std::string_view host);

}  // namespace rpa::sys
