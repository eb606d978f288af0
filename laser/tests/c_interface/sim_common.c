/* What both platforms' simulator helpers share. */
#include <stdio.h>

#include "sim.h"

/* A log that cannot be opened counts as 0 frames; a last line still without its newline is not
   counted. */
int sim_frame_count(const sim* s) {
  FILE* f = fopen(s->frames, "rb");
  int lines = 0;
  int c;
  if (!f) return 0;
  while ((c = fgetc(f)) != EOF) {
    if (c == '\n') ++lines;
  }
  fclose(f);
  return lines;
}

int sim_write_flash(const char* path, const char* program_info) {
  FILE* f = fopen(path, "wb");
  const unsigned char* c;
  if (!f) return -1;
  fputs("prog ", f);
  /* The unsigned pointer stops bytes above 0x7F from sign-extending, so each byte gives two
     digits: "FW" becomes "prog 4657". */
  for (c = (const unsigned char*)program_info; *c; ++c) fprintf(f, "%02X", *c);
  fputs("\n", f);
  return fclose(f) == 0 ? 0 : -1;
}
