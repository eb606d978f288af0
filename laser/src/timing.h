// Every time the library waits for the sensor or the line, in one place.
// Tests bound their waits by multiples of these values.
#pragma once

#include <chrono>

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

}  // namespace vexo_detail::timing
