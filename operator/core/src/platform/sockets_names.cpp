// ResolveIPv4's rules, the same on every system: what needs no lookup is
// answered here, the rest goes to the backend's LookUpIPv4.
#include <cctype>
#include <string_view>

#include "name_lookup.h"
#include "sockets.h"

namespace halden::net {
namespace {

// RFC 6761: names under "invalid" never resolve, and resolvers should say so
// without asking anyone.
bool InReservedInvalidDomain(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view tld = "invalid";
  return host == tld ||
         (host.size() > tld.size() && host.ends_with(tld) && host[host.size() - tld.size() - 1] == '.');
}

}  // namespace

std::string ResolveIPv4(const std::string& host, std::string& error) {
  if (host.empty()) {
    error = "no address";
    return {};
  }
  if (IsDottedIPv4(host)) return host;
  if (InReservedInvalidDomain(host)) {
    error = "the name is under the reserved domain \"invalid\"";
    return {};
  }
  return LookUpIPv4(host, error);
}

}  // namespace halden::net
