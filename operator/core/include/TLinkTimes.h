// The times the controller link decides by. The defaults are the production
// values; tests state their bounds as multiples of them.
#pragma once

#include <chrono>

#include "TChannelStatus.h"

namespace halden {

// Silence on a connection while queries go out for this long means the
// controller is hung or gone: the polling channel closes and reconnects, and
// a command connection without replies of its own for as long goes too. A
// controller answers within a millisecond, so a second is about ninety
// unanswered queries, far beyond any scheduling hiccup, and leaves room to
// notice and reconnect within two seconds.
inline constexpr std::chrono::milliseconds kSilenceLimit{1000};

struct TLinkTimes {
  // See kSilenceLimit. A command connection whose sent data stays
  // unacknowledged this long is gone as well.
  std::chrono::milliseconds silenceLimit{kSilenceLimit};
  // How long a channel tries before it calls the controller unreachable.
  std::chrono::milliseconds unreachableAfter{kUnreachableAfter};
  // The pause between attempts once it is unreachable: the attempts are then
  // most of what the program does.
  std::chrono::milliseconds unreachablePause{900};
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
