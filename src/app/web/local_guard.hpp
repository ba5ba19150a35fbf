#pragma once
// Guards of a server meant for the front end on the same machine.
//
// The server listens on the loopback interface unless told otherwise, and
// while it does it answers only requests whose Host names the loopback
// interface, so a web page cannot reach it through a DNS name rebound to
// 127.0.0.1. WebSocket clients must come from a loopback web origin or from
// a local file (the desktop front end). Pure functions, thread-safe, except
// that ListenHosts reads the environment and probes the machine.

#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"

namespace web {

// The environment variable that replaces the loopback listen addresses with
// one address of the user's choice ("0.0.0.0", "::", "192.168.1.5").
inline constexpr const char* kListenEnv = "IMGPRESS_LISTEN";

// IsLoopbackHost tells whether a Host header value names this machine's
// loopback interface: "localhost", an IPv4 address in 127.0.0.0/8, or
// "[::1]" (also "[::ffff:127.x.y.z]"), each with or without ":port",
// letters in any case. Anything else, the empty text included, is not.
bool IsLoopbackHost(std::string_view host);

// IsAllowedOrigin tells whether a WebSocket client's Origin header value is
// one the server talks to: an http or https origin whose host is loopback
// (as IsLoopbackHost, any port), or any origin of the file scheme
// ("file://"). "null", an empty text and every other origin are not.
bool IsAllowedOrigin(std::string_view origin);

// IsLoopbackAddress tells whether a listen address ("127.0.0.1", "::1") is
// on the loopback interface; "" (all interfaces) and "::" are not.
bool IsLoopbackAddress(std::string_view address);

// ChooseListenHosts is the listen-address rule: `override` alone when it is
// not empty (brackets around an IPv6 address are dropped), else 127.0.0.1,
// plus ::1 when `haveIPv6`. An override that is not an IP address is an
// error naming the variable.
util::Result<std::vector<std::string>> ChooseListenHosts(std::string_view override, bool haveIPv6);

// ListenHosts applies ChooseListenHosts to $IMGPRESS_LISTEN and to whether
// this machine can bind the IPv6 loopback address.
util::Result<std::vector<std::string>> ListenHosts();

}  // namespace web
