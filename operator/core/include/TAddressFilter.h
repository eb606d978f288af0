// Which IPv4 peers a listening service serves: a list of address blocks
// ("192.168.10.0/24", "127.0.0.1"); an empty list serves everyone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halden {

struct TIpv4Block {
  std::uint32_t network = 0;  // host byte order, bits beyond the prefix clear
  int prefixBits = 32;

  bool Contains(std::uint32_t address) const;
  std::string Text() const;  // "192.168.10.0/24"
  bool operator==(const TIpv4Block&) const = default;
};

struct TAddressFilter {
  std::vector<TIpv4Block> blocks;  // empty: every address

  bool Allows(std::uint32_t address) const;
  std::string Describe() const;  // "all" or "10.0.0.0/8,127.0.0.1/32"
  bool operator==(const TAddressFilter&) const = default;
};

// "a.b.c.d[/n]" with parts 0..255 and n 0..32; bits beyond the prefix must be clear.
std::optional<TIpv4Block> ParseIpv4Block(const std::string& text);
// Blocks separated by commas (spaces around them allowed); nothing when any
// part does not parse or the list is empty.
std::optional<TAddressFilter> ParseAddressFilter(const std::string& text);

std::string Ipv4Text(std::uint32_t address);

}  // namespace halden
