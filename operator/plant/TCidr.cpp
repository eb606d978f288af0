/*
 * Turns text into masked IPv4 ranges and tests addresses against them. ParseCidrList splits on
 * commas and hands each piece to ParseCidr, where one bad piece discards the whole list. Admits
 * then needs its address in host byte order, as the ranges are.
 */
#include "TCidr.h"

#include <arpa/inet.h>

#include <charconv>
#include <sstream>

namespace halden::plant {

namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<TCidr> ParseCidr(const std::string& raw) {
  const std::string text = Trimmed(raw);
  const auto slash = text.find('/');
  int bits = 32;
  if (slash != std::string::npos) {
    const std::string suffix = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), bits);
    if (suffix.empty() || error != std::errc() || end != suffix.data() + suffix.size() || bits < 0 || bits > 32)
      return std::nullopt;
  }
  in_addr address{};
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) != 1) return std::nullopt;
  TCidr cidr;
  // Shifting a 32-bit value by 32 is undefined, so /0 has its own branch; /24 shifts by 8 and
  // gives 0xFFFFFF00.
  cidr.mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  cidr.network = ntohl(address.s_addr) & cidr.mask;
  return cidr;
}

std::optional<std::vector<TCidr>> ParseCidrList(const std::string& text) {
  std::vector<TCidr> list;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const auto cidr = ParseCidr(part);
    if (!cidr) return std::nullopt;
    list.push_back(*cidr);
  }
  // Empty text yields no piece, and failing here keeps it from becoming the empty list that admits
  // everyone.
  if (list.empty()) return std::nullopt;
  return list;
}

bool Admits(const std::vector<TCidr>& allowed, std::uint32_t address) {
  if (allowed.empty()) return true;
  for (const TCidr& cidr : allowed)
    if (cidr.Contains(address)) return true;
  return false;
}

}  // namespace halden::plant
