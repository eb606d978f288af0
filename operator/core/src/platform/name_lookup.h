// Private to the sockets backends: the one step of ResolveIPv4 that asks the
// system (sockets_names.cpp holds the rules around it, the same on every
// system).
#pragma once

#include <string>

namespace halden::net {

// The dotted IPv4 address the system's resolver gives for name (which is
// neither empty, dotted nor under "invalid"); empty, with the reason in
// error, when it gives none.
std::string LookUpIPv4(const std::string& name, std::string& error);

}  // namespace halden::net
