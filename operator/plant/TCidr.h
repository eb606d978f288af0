// IPv4 address ranges ("192.168.1.0/24", "10.0.0.7") a service admits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halden::plant {

struct TCidr {
  std::uint32_t network = 0;  // host byte order
  std::uint32_t mask = 0;
  bool Contains(std::uint32_t address) const { return (address & mask) == network; }
};

// "A.B.C.D[/N]" with N from 0 to 32; nothing when it does not parse.
std::optional<TCidr> ParseCidr(const std::string& text);
// A comma-separated list of them; nothing when one does not parse or none is given.
std::optional<std::vector<TCidr>> ParseCidrList(const std::string& text);
// An empty list admits every address.
bool Admits(const std::vector<TCidr>& allowed, std::uint32_t address);

}  // namespace halden::plant
