// The outcome of one read or peek that never waits, the same for every
// reader in the core: the controller link's client, the TCP server's
// connections and the link above them.
#pragma once

namespace halden {

enum class TReadResult {
  Data,         // at least one byte; the call says how many
  WouldBlock,   // nothing waiting yet
  EndOfStream,  // the peer closed its side
  Error,        // the connection broke, or there is none
};

}  // namespace halden
