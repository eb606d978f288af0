/* sensor-sim as a child process: it prints its pseudo-terminal's path as its
 * first line. SENSOR_SIM_PATH names the program. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sim.h"

/* Grows with every start and is not given back, so simulators running at once in one process keep
   separate files. */
static int next_slot = 0;

static void scratch_path(char* out, size_t size, int slot, const char* suffix) {
  const char* dir = getenv("TMPDIR");
  snprintf(out, size, "%s/laser-c-test-%ld-sim%d.%s", dir && *dir ? dir : "/tmp", (long)getpid(), slot,
           suffix);
}

/* Split in two because nanosleep rejects 1000000000 ns or more: 1500 ms becomes 1 s and 500000000
   ns. */
void sim_sleep_ms(int ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

int sim_start(sim* s, const char* const* options, const char* program_info) {
  /* Room for the program, at most 25 options, two flags with their values and the final null: 1 +
     25 + 4 + 1 = 31. */
  const char* argv[32];
  int n = 0;
  int out[2];
  pid_t pid;
  FILE* in;
  memset(s, 0, sizeof *s);
  s->slot = next_slot++;
  scratch_path(s->frames, sizeof s->frames, s->slot, "frames");
  /* A log left by an earlier process with the same id would add to the frame count. */
  remove(s->frames);
  argv[n++] = SENSOR_SIM_PATH;
  while (options && *options && n < 26) argv[n++] = *options++;
  if (program_info) {
    scratch_path(s->flash, sizeof s->flash, s->slot, "flash");
    if (sim_write_flash(s->flash, program_info) != 0) return -1;
    argv[n++] = "--flash";
    argv[n++] = s->flash;
  }
  argv[n++] = "--frame-log";
  argv[n++] = s->frames;
  argv[n] = NULL;
  if (pipe(out) != 0) return -1;
  pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(argv[0], (char* const*)argv);
    /* _exit skips the stdio buffers copied from the parent, which exit would write a second time. */
    _exit(127);
  }
  /* While the parent held this end open, fgets would wait forever on a child that died without
     printing. */
  close(out[1]);
  s->pid = (long)pid;
  in = fdopen(out[0], "r");
  if (!in || !fgets(s->port, sizeof s->port, in)) {
    if (in) fclose(in);
    sim_stop(s);
    return -1;
  }
  /* The rest of its output is not needed; the pipe may close. */
  fclose(in);
  s->port[strcspn(s->port, "\n")] = '\0';
  return s->port[0] ? 0 : -1;
}

void sim_stop(sim* s) {
  if (s->pid <= 0) return;
  kill((pid_t)s->pid, SIGTERM);
  /* Waits until the child has gone, so its port has vanished on return and no zombie stays. */
  waitpid((pid_t)s->pid, NULL, 0);
  s->pid = 0;
  remove(s->frames);
  if (s->flash[0]) remove(s->flash);
}
