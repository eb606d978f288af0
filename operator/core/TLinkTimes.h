// The times the controller link decides by. The defaults are the production
// values; tests state their bounds as multiples of them.
#pragma once

#include <chrono>

#include "TChannelStatus.h"

namespace halden {

struct TLinkTimes {
  // Silence on a connection while queries go out for this long means the
  // controller is hung or gone (see kSilenceLimit). A command connection
  // whose sent data stays unacknowledged this long is gone as well.
  std::chrono::milliseconds silenceLimit{1000};
  // How long a channel tries before it calls the controller unreachable.
  std::chrono::milliseconds unreachableAfter{kUnreachableAfter};
  // A connection that lasted this long was a connection, not a failed attempt.
  std::chrono::milliseconds provenAfter{1000};
  // One connection attempt, and the drain of stale input after a success.
  std::chrono::milliseconds connectAttempt{100};
  std::chrono::milliseconds drainAfterConnect{1000};
  // A reply that has begun may take this long to complete (head and body alike).
  std::chrono::milliseconds partialReplyLimit{1000};
  // A display image asked for and not yet come is asked for again after this.
  std::chrono::milliseconds displayRequestLimit{100};
};

}  // namespace halden
