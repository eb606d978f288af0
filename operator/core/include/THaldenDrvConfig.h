// Where the driver and its services connect and listen. The defaults are the
// production values; tests pass 127.0.0.1, ephemeral ports and unique names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TAddressFilter.h"
#include "THostResolver.h"
#include "TLinkTimes.h"
#include "TMoveLimits.h"
#include "haldCmdDef.h"

namespace halden {

struct THaldenDrvConfig {
  std::string tcpHost = DefaultTcpHost;  // controller address the driver starts with
  std::uint16_t tcpPort = DefaultTcpPort;
  std::string visionListenAddr = "0.0.0.0";
  std::uint16_t visionPort = 60001;    // 0 picks an ephemeral port
  int visionCheckNum = 8888;           // "CheckoutNum" every vision request must carry
  std::size_t visionMaxClients = 256;  // vision clients served at once; more are refused
  bool visionEnabled = true;
  TAddressFilter visionAllowed{};  // vision clients from elsewhere are closed; empty: all
  TMoveLimits moveLimits{};        // for every move asked for from outside the window
  std::string shmName = "HaldParams";
  bool shmEnabled = true;
  // How names are looked up and how often again; empty: the system resolver.
  THostResolver::TLookup lookup;
  THostResolver::TTimes lookupTimes;
  // The times the controller link decides by.
  TLinkTimes linkTimes;
};

// Only the controller link: no vision port, no shared block (tests, tools and
// checks that must not take the production port or block).
inline THaldenDrvConfig LinkOnlyDriverConfig(const std::string& host, std::uint16_t port) {
  THaldenDrvConfig config;
  config.tcpHost = host;
  config.tcpPort = port;
  config.visionEnabled = false;
  config.shmEnabled = false;
  return config;
}

}  // namespace halden
