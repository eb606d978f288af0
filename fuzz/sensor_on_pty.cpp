// The pause that answers: see sensor_on_pty.h.
#include "sensor_on_pty.h"

// The library sleeps through std::this_thread::sleep_for, which calls
// nanosleep. A definition in the program comes before the C library's.
extern "C" int nanosleep(const timespec* request, timespec* remaining) {
  if (halden::fuzz::SensorOnPty::AnswerInsteadOfSleeping()) return 0;
  const int rc = ::clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}
