/* Reads HaldenApp's shared State block (see docs/protocol.md) on Linux:
 *   cc -O2 -o haldparams_state haldparams_state.c
 *   ./haldparams_state [NAME [once]]      NAME defaults to HaldParams
 * Prints the height with whether it is current, ten times a second (once:
 * one line, then exit). */
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

struct state { /* 24 bytes, little-endian (as the machines it runs on) */
  uint32_t version;            /* 1 */
  uint32_t sequence;           /* odd while an update is under way */
  int32_t link_state;          /* 0 live, 1 no reply for 1 s or more, 2 not connected */
  float height_mm;             /* the value HaldParams holds */
  uint64_t last_reply_unix_ms; /* last whole register reply; 0 = none yet */
};

/* One consistent copy: the sequence before and after must be the same even number. */
static struct state read_state(const volatile struct state* block) {
  struct state copy;
  for (;;) {
    const uint32_t before = __atomic_load_n(&block->sequence, __ATOMIC_ACQUIRE);
    copy.version = block->version;
    copy.link_state = block->link_state;
    copy.height_mm = block->height_mm;
    copy.last_reply_unix_ms = block->last_reply_unix_ms;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const uint32_t after = __atomic_load_n(&block->sequence, __ATOMIC_RELAXED);
    if (before == after && before % 2 == 0) {
      copy.sequence = before;
      return copy;
    }
  }
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "HaldParams";
  const int once = argc > 2 && strcmp(argv[2], "once") == 0;
  char path[300];
  snprintf(path, sizeof path, "/%sState", name);
  const int fd = shm_open(path, O_RDONLY, 0);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  const volatile struct state* block = mmap(NULL, sizeof(struct state), PROT_READ, MAP_SHARED, fd, 0);
  if (block == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  static const char* const states[] = {"live", "no reply", "not connected"};
  for (;;) {
    const struct state s = read_state(block);
    if (s.version != 1) {
      fprintf(stderr, "%s: layout version %" PRIu32 ", not 1\n", path, s.version);
      return 1;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t now_ms = (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
    const char* what = s.link_state >= 0 && s.link_state <= 2 ? states[s.link_state] : "unknown";
    if (s.last_reply_unix_ms == 0)
      printf("Z = %.3f mm, %s, no reply yet\n", s.height_mm, what);
    else
      printf("Z = %.3f mm, %s, last reply %.1f s ago\n", s.height_mm, what,
             (double)(int64_t)(now_ms - s.last_reply_unix_ms) / 1000.0);
    fflush(stdout);
    if (once) return 0;
    usleep(100000);
  }
}
