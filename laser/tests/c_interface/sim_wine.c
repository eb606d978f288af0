/* sensor-sim under Wine: run-wine-tests' sim-port puts a Linux sensor-sim on
 * COM<n> of the prefix when asked through files in HALDEN_WINE_SIM_DIR (see
 * laser/tests/wine/sim-port). The C test takes COM50 on, so that it never
 * meets a port the C++ tests used. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "sim.h"

static int next_slot = 50;

/* A Unix path as the prefix's Z: drive shows it. */
static void windows_path(char* out, size_t size, const char* unix_path) {
  size_t i;
  snprintf(out, size, "Z:%s", unix_path);
  for (i = 0; out[i]; ++i) {
    if (out[i] == '/') out[i] = '\\';
  }
}

static int base_path(char* out, size_t size, int slot, const char* suffix) {
  const char* dir = getenv("HALDEN_WINE_SIM_DIR");
  char unix_path[512];
  if (!dir || !*dir) return -1;
  snprintf(unix_path, sizeof unix_path, "%s/com%d%s", dir, slot, suffix);
  windows_path(out, size, unix_path);
  return 0;
}

void sim_sleep_ms(int ms) { Sleep((DWORD)ms); }

/* Writes the request (one line per option) and waits up to 10 s for the answer. */
static int ask(int slot, const char* request, const char* const* lines, const char* answer) {
  char partial[600], target[600], reply[600];
  FILE* f;
  int waited;
  if (base_path(partial, sizeof partial, slot, ".request") ||
      base_path(target, sizeof target, slot, request) || base_path(reply, sizeof reply, slot, answer))
    return -1;
  remove(reply);
  f = fopen(partial, "wb");
  if (!f) return -1;
  while (lines && *lines) fprintf(f, "%s\n", *lines++);
  fclose(f);
  if (!MoveFileExA(partial, target, MOVEFILE_REPLACE_EXISTING)) return -1;
  for (waited = 0; waited < 10000; waited += 20) {
    if (GetFileAttributesA(reply) != INVALID_FILE_ATTRIBUTES) return 0;
    Sleep(20);
  }
  return -1;
}

int sim_start(sim* s, const char* const* options, const char* program_info) {
  const char* lines[32];
  char frames_unix[512], flash_unix[512];
  const char* dir = getenv("HALDEN_WINE_SIM_DIR");
  int n = 0;
  memset(s, 0, sizeof *s);
  if (!dir || !*dir) return -1;
  s->slot = next_slot++;
  snprintf(s->port, sizeof s->port, "COM%d", s->slot);
  snprintf(frames_unix, sizeof frames_unix, "%s/com%d.frames", dir, s->slot);
  windows_path(s->frames, sizeof s->frames, frames_unix);
  remove(s->frames);
  while (options && *options && n < 26) lines[n++] = *options++;
  if (program_info) {
    snprintf(flash_unix, sizeof flash_unix, "%s/com%d.flash", dir, s->slot);
    windows_path(s->flash, sizeof s->flash, flash_unix);
    if (sim_write_flash(s->flash, program_info) != 0) return -1;
    lines[n++] = "--flash";
    lines[n++] = flash_unix;
  }
  lines[n++] = "--frame-log";
  lines[n++] = frames_unix;
  lines[n] = NULL;
  if (ask(s->slot, ".start", lines, ".ready") != 0) return -1;
  s->pid = 1;
  return 0;
}

void sim_stop(sim* s) {
  if (s->pid <= 0) return;
  ask(s->slot, ".stop", NULL, ".stopped");
  s->pid = 0;
}
