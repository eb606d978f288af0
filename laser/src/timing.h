// Every time the library waits for the sensor or the line, in one place.
// Tests bound their waits by multiples of these values.
#pragma once

#include <chrono>
#include <cstddef>

namespace vexo_detail::timing {

using std::chrono::milliseconds;

// A command's reply is read this long after the command went out.
inline constexpr milliseconds kReplyPause{100};
// The sensor's time to confirm a file block once it has been handed to the port.
inline constexpr milliseconds kConfirmationPause{100};
// Lets the sensor act on the last command before closePort lets the line go.
inline constexpr milliseconds kClosePause{200};
// A write the driver has not taken within this goes on in the background.
inline constexpr milliseconds kWriteWait{1000};
// A read that has started waits this long at most for the rest of its bytes.
inline constexpr milliseconds kReadWait{2000};
// Gives a port that was just plugged in a moment to appear in the list.
inline constexpr milliseconds kPortListPause{50};
// The sensor's default time to flash an image and send its result.
inline constexpr milliseconds kUpdateResultWait{10000};
// How long a file write or update waits beyond kReplyPause for a late
// answer to its announcement, and a file write for its confirmation.
inline constexpr milliseconds kLateAnswerWait{2000};
// How long closePort lets an image that is going out go on before the
// update ends and the rest is discarded.
inline constexpr milliseconds kUpdateCloseGrace{3000};
// An image goes out in pieces of this many bytes, for progress and so that
// closePort is noticed between them.
inline constexpr std::size_t kUpdateChunk = 4096;
// How often a wait that may end early (fast exchange, a late answer, a
// closing port) looks again.
inline constexpr milliseconds kWaitStep{1};

}  // namespace vexo_detail::timing
