/* A sensor-sim on a serial port for the C interface test: a child process on
 * a pseudo-terminal on Linux, a COM port of the Wine prefix under Wine. */
#ifndef LASER_C_TEST_SIM_H
#define LASER_C_TEST_SIM_H

#include <stddef.h>

/* One running simulator. */
typedef struct sim {
  char port[256];   /* the port name to open */
  char frames[512]; /* its frame log, one line per frame received */
  char flash[512];  /* its flash file, if it has one */
  int slot;         /* platform's bookkeeping */
  long pid;
} sim;

/* Starts sensor-sim with `options` (null-terminated list, may be null) and,
 * unless `program_info` is null, that text in its "prog" flash file; returns
 * 0 on success. */
int sim_start(sim* s, const char* const* options, const char* program_info);

/* Ends it: its port vanishes. */
void sim_stop(sim* s);

/* Frames the simulator received so far. */
int sim_frame_count(const sim* s);

/* Writes a flash file with `program_info` as its "prog" file (both helpers). */
int sim_write_flash(const char* path, const char* program_info);

/* Sleeps for `ms` milliseconds. */
void sim_sleep_ms(int ms);

#endif
