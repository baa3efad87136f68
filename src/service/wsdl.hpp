// The service's WSDL, served to a GET whose query is "wsdl" when the `wsdl`
// setting is on. The text is the one docs/ ships, built into the program;
// only its service address changes, to the URL the client asked on (scheme,
// Host, path), so that a client generated from it calls back the same way.
#pragma once

#include <string>
#include <string_view>

#include "http/server.hpp"

namespace quorvel::service {

// The WSDL as shipped (generated into the build from docs/quorvel.wsdl).
std::string_view WsdlText();

// True when the target's query is exactly "wsdl", in any letter case.
bool AsksForWsdl(std::string_view target);

// The address the WSDL names for a request: "http" or "https", the Host
// header when it is a well-formed host (a name, an IPv4 address or a
// bracketed IPv6 address, with an optional port), else `fallbackHost`, and
// the request's path. A Host that is not well formed is never copied into
// the document.
std::string WsdlAddress(const http::Request& request, std::string_view fallbackHost);

// The 200 reply carrying the WSDL with WsdlAddress as its service address.
http::Response WsdlResponse(const http::Request& request, std::string_view fallbackHost);

// "host:port" for a listener on `interfaceAddress` and `port`; a wildcard
// interface (empty, 0.0.0.0, [::]) becomes "localhost".
std::string ListenHost(std::string_view interfaceAddress, int64_t port);

}  // namespace quorvel::service
