/*
 * Parses a comma-separated list of IPv4 blocks and tests addresses against it. Each entry is an
 * address with an optional prefix length, and one bad entry fails the whole list. Addresses are
 * 32-bit numbers with the first dotted part in the top byte, so a block matches by mask and
 * compare.
 */
#include "TAddressFilter.h"

#include <charconv>
#include <string_view>

namespace halden {
namespace {

// Shifting a 32-bit value by 32 is undefined, so 0 bits is handled apart; 24 bits give 0xffffff00.
std::uint32_t PrefixMask(int bits) { return bits == 0 ? 0u : ~std::uint32_t{0} << (32 - bits); }

std::optional<unsigned> Decimal(std::string_view text, unsigned most) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so the end check is what rejects "1x".
  if (ec != std::errc{} || end != text.data() + text.size() || value > most) return std::nullopt;
  return value;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

bool TIpv4Block::Contains(std::uint32_t address) const {
  return (address & PrefixMask(prefixBits)) == network;
}

std::string Ipv4Text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

std::string TIpv4Block::Text() const { return Ipv4Text(network) + "/" + std::to_string(prefixBits); }

bool TAddressFilter::Allows(std::uint32_t address) const {
  if (blocks.empty()) return true;
  for (const TIpv4Block& block : blocks)
    if (block.Contains(address)) return true;
  return false;
}

std::string TAddressFilter::Describe() const {
  if (blocks.empty()) return "all";
  std::string text;
  for (const TIpv4Block& block : blocks) text += (text.empty() ? "" : ",") + block.Text();
  return text;
}

std::optional<TIpv4Block> ParseIpv4Block(const std::string& text) {
  std::string_view rest = text;
  TIpv4Block block;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const auto bits = Decimal(rest.substr(slash + 1), 32);
    if (!bits) return std::nullopt;
    block.prefixBits = static_cast<int>(*bits);
    rest = rest.substr(0, slash);
  }
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const auto dot = rest.find('.');
    // The first three parts need a dot after them, the fourth must have none: "10.1.2" fails at
    // its third part, "1.2.3.4.5" at its fourth.
    if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const auto value = Decimal(rest.substr(0, dot), 255);
    if (!value) return std::nullopt;
    address = address << 8 | *value;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  if ((address & ~PrefixMask(block.prefixBits)) != 0) return std::nullopt;
  block.network = address;
  return block;
}

std::optional<TAddressFilter> ParseAddressFilter(const std::string& text) {
  TAddressFilter filter;
  std::string_view rest = text;
  for (;;) {
    const auto comma = rest.find(',');
    // Empty text or a trailing comma leaves an empty entry, which fails; a parsed filter therefore
    // never has the empty list that allows everything.
    const auto block = ParseIpv4Block(std::string(Trimmed(rest.substr(0, comma))));
    if (!block) return std::nullopt;
    filter.blocks.push_back(*block);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return filter;
}

}  // namespace halden
