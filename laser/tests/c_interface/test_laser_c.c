/* The C interface as a C99 host uses it, against sensor-sim on a serial
 * port: every operation, the messages per handle and through the callback,
 * and bad input (null handle, null buffers, wrong lengths), which must give
 * an error code and a message, send nothing and never crash.
 *
 * The same source runs on Linux (sensor-sim on a pseudo-terminal) and under
 * Wine (sensor-sim behind COM<n>); exit status 0 when every check held. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim.h"
#include "vexoLaserControl_c.h"

/* Checks are counted rather than fatal: the two macros below add to these totals and carry on, so
   one run reports each mismatch it meets. main calls four test functions in turn; the null-handle
   test needs no simulator, while the other three start their own and drive it through handles they
   create themselves. Two of the tests walk tables of small adapter functions, which share the
   file's static buffers. After a call the tests usually compare its code first and then the
   message it left, so the message has to be read before the next call on that handle replaces it. */
static int failures = 0;
static int checks = 0;

/* The do/while (0) makes the macro a single statement, so it can stand as an unbraced loop body,
   as in the matrix comparison. The condition is evaluated once and printed as its source text. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    ++checks;                                                                  \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

/* The expression runs once, into got_, so a call that drives the sensor is not repeated when its
   result is printed. The expected value is read again on a mismatch and should therefore be free
   of side effects. The macro also serves the 0/1 answers of the is_open and is_laser_on calls;
   there the number in parentheses is what to read. */
#define CHECK_CODE(expr, expected)                                                        \
  do {                                                                                    \
    int got_ = (expr);                                                                    \
    ++checks;                                                                             \
    if (got_ != (expected)) {                                                             \
      ++failures;                                                                         \
      fprintf(stderr, "%s:%d: %s gave %s (%d), expected %s\n", __FILE__, __LINE__, #expr, \
              vexo_result_name(got_), got_, vexo_result_name(expected));                  \
    }                                                                                     \
  } while (0)

/* The handle's (or, for null, the thread's) messages of its latest call. */
static const char* message_of(const vexo_sensor* sensor) {
  /* One static buffer serves all calls, so a returned text lasts only until the next message_of.
     Comparing two results with each other would compare the buffer with itself. Texts of 4096
     bytes or more come back cut. */
  static char text[4096];
  vexo_sensor_message(sensor, text, sizeof text);
  return text;
}

/* Works on bytes, so the UTF-8 fragments in this source match only if the compiler keeps the
   string literals as UTF-8. */
static int contains(const char* text, const char* part) { return strstr(text, part) != NULL; }

/* True when `text` is valid UTF-8 (no overlong forms or surrogates checked;
 * the library's own texts and '?' are all this test meets). */
static int is_utf8(const char* text) {
  /* Plain char may be signed; bytes from 0x80 up would then be negative and pass the ASCII test
     below. */
  const unsigned char* p = (const unsigned char*)text;
  while (*p) {
    /* Counts the continuation bytes the lead byte announces. For example, 串 is E4 B8 B2: E4 & F0
       is E0, so two must follow. A stray continuation byte such as 0x80 matches no pattern and
       gives -1. */
    int extra = *p < 0x80             ? 0
                : (*p & 0xE0) == 0xC0 ? 1
                : (*p & 0xF0) == 0xE0 ? 2
                : (*p & 0xF8) == 0xF0 ? 3
                                      : -1;
    if (extra < 0) return 0;
    ++p;
    while (extra-- > 0) {
      /* A sequence cut short by the end of the text fails here, because the terminator is not a
         continuation byte; the loop therefore stops before reading past it. */
      if ((*p & 0xC0) != 0x80) return 0;
      ++p;
    }
  }
  return 1;
}

/* On return the simulator is running and its port name is in s->port; the caller ends it with
   sim_stop. The options are a list closed by NULL, or NULL for none. */
static void start_or_die(sim* s, const char* const* options, const char* program_info) {
  if (sim_start(s, options, program_info) != 0) {
    fprintf(stderr, "cannot start sensor-sim\n");
    /* Status 2 keeps a missing simulator apart from failed checks, which give 1. The summary line
       is not printed in this case. */
    exit(2);
  }
}

/* ---- a null handle: every function says so and leaves a message ---------- */

static char scratch[64];
/* Shared by the adapters below and by the bad-input cases. Being static it starts as zeros, so
   passing it as input reads defined values. */
static double matrix12[VEXO_MATRIX_ELEMENTS];
static vexo_status status_out;
static size_t length_out;
/* Also the image for the real updates in test_operations, where progress must therefore end at 4
   of 4 bytes. */
static const unsigned char image[4] = {1, 2, 3, 4};

/* The functions differ in their parameters, so these adapters bring them to one signature that a
   table can hold. Ports, buffers, matrices and images are real ones here, leaving the null handle
   as the fault being tested. */
static int on_null_open(vexo_sensor* s) { return vexo_sensor_open(s, "x"); }
static int on_null_close(vexo_sensor* s) { return vexo_sensor_close(s); }
static int on_null_is_open(vexo_sensor* s) { return vexo_sensor_is_open(s); }
static int on_null_is_laser_on(vexo_sensor* s) { return vexo_sensor_is_laser_on(s); }
static int on_null_ports(vexo_sensor* s) {
  return vexo_sensor_ports(s, scratch, sizeof scratch, &length_out);
}
static int on_null_laser_on(vexo_sensor* s) { return vexo_sensor_laser_on(s, "x", 1000, 50); }
static int on_null_laser_off(vexo_sensor* s) { return vexo_sensor_laser_off(s); }
static int on_null_set_duty(vexo_sensor* s) { return vexo_sensor_set_duty(s, 1000, 50); }
static int on_null_set_camera(vexo_sensor* s) { return vexo_sensor_set_camera(s, 1); }
static int on_null_status(vexo_sensor* s) { return vexo_sensor_status(s, &status_out); }
static int on_null_reset(vexo_sensor* s) { return vexo_sensor_reset(s); }
static int on_null_device_info(vexo_sensor* s) {
  return vexo_sensor_device_info(s, scratch, sizeof scratch, NULL);
}
static int on_null_set_device_info(vexo_sensor* s) { return vexo_sensor_set_device_info(s, "x"); }
static int on_null_program_info(vexo_sensor* s) {
  return vexo_sensor_program_info(s, scratch, sizeof scratch, NULL);
}
static int on_null_load_matrix(vexo_sensor* s) { return vexo_sensor_load_matrix(s, matrix12, 12); }
static int on_null_save_matrix(vexo_sensor* s) { return vexo_sensor_save_matrix(s, matrix12, 12); }
static int on_null_update(vexo_sensor* s) { return vexo_sensor_update(s, image, sizeof image); }
static int on_null_callback(vexo_sensor* s) { return vexo_sensor_set_message_callback(s, NULL, NULL); }
static int on_null_update_with_progress(vexo_sensor* s) {
  return vexo_sensor_update_with_progress(s, image, sizeof image, NULL, NULL);
}
static int on_null_fast(vexo_sensor* s) { return vexo_sensor_set_fast_exchange(s, 1); }
static int on_null_trace(vexo_sensor* s) { return vexo_sensor_set_trace(s, 0); }

/* Has to start as {0, 0, 0, 1}: rising is only ever cleared by on_progress, so starting it at 0
   would fail the check whatever the counts did. */
typedef struct progress_seen {
  int calls;
  size_t last_sent;
  size_t last_total;
  int rising;
} progress_seen;

static void on_progress(size_t sent, size_t total, void* context) {
  progress_seen* seen = (progress_seen*)context;
  /* The rise must be strict. With a 4-byte image, 2 then 4 keeps the flag, while 4 then 4 clears
     it; a first report of 0 clears it too, since last_sent starts at 0. */
  if (sent <= seen->last_sent) seen->rising = 0;
  seen->calls++;
  seen->last_sent = sent;
  seen->last_total = total;
}

/* Pairs an adapter with the function name that its error message must contain. */
typedef struct handle_call {
  const char* api;
  int (*call)(vexo_sensor*);
} handle_call;

/* A new function that takes a handle needs an adapter above and a row here; the loop takes its
   length from the table. */
static const handle_call every_call[] = {
    {"vexo_sensor_open", on_null_open},
    {"vexo_sensor_close", on_null_close},
    {"vexo_sensor_is_open", on_null_is_open},
    {"vexo_sensor_is_laser_on", on_null_is_laser_on},
    {"vexo_sensor_ports", on_null_ports},
    {"vexo_sensor_laser_on", on_null_laser_on},
    {"vexo_sensor_laser_off", on_null_laser_off},
    {"vexo_sensor_set_duty", on_null_set_duty},
    {"vexo_sensor_set_camera", on_null_set_camera},
    {"vexo_sensor_status", on_null_status},
    {"vexo_sensor_reset", on_null_reset},
    {"vexo_sensor_device_info", on_null_device_info},
    {"vexo_sensor_set_device_info", on_null_set_device_info},
    {"vexo_sensor_program_info", on_null_program_info},
    {"vexo_sensor_load_matrix", on_null_load_matrix},
    {"vexo_sensor_save_matrix", on_null_save_matrix},
    {"vexo_sensor_update", on_null_update},
    {"vexo_sensor_set_message_callback", on_null_callback},
    {"vexo_sensor_update_with_progress", on_null_update_with_progress},
    {"vexo_sensor_set_fast_exchange", on_null_fast},
    {"vexo_sensor_set_trace", on_null_trace},
};

static void test_null_handle(void) {
  size_t i;
  for (i = 0; i < sizeof every_call / sizeof every_call[0]; ++i) {
    const char* text;
    CHECK_CODE(every_call[i].call(NULL), VEXO_E_NULL_HANDLE);
    /* With no handle to hold it, the text is looked up for the calling thread. Reading it straight
       after the call matters: a text left over from the previous row would lack this row's
       function name and fail below. */
    text = message_of(NULL);
    CHECK(contains(text, "句柄为空！API: "));
    CHECK(contains(text, every_call[i].api));
    if (!contains(text, every_call[i].api)) fprintf(stderr, "  message of %s: %s\n", every_call[i].api, text);
  }
  vexo_sensor_destroy(NULL); /* ignored */
  CHECK(strcmp(vexo_result_name(VEXO_E_ARGUMENT), "VEXO_E_ARGUMENT") == 0);
  /* A number that is no result code still yields a printable name, which CHECK_CODE relies on when
     it reports an unexpected value. */
  CHECK(strcmp(vexo_result_name(12345), "unknown result") == 0);
}

/* ---- the message text: snprintf-like copying --------------------------------- */

static void test_message_copy(vexo_sensor* sensor) {
  /* Deliberately shorter than the message, to exercise the cut. The caller must pass a handle
     whose port is not open, and its callback gets exactly one message from this function, which
     test_operations counts afterwards. */
  char small[8];
  size_t full;
  /* Filling with 'x' proves that the terminator found in the last byte was written by the call. */
  memset(small, 'x', sizeof small);
  CHECK_CODE(vexo_sensor_status(sensor, &status_out), VEXO_E_FAILED); /* port not open */
  /* A null buffer of size 0 asks for the length alone. This length leaves out the terminator,
     unlike the lengths from the ports and device info calls, which include it. */
  full = vexo_sensor_message(sensor, NULL, 0);
  CHECK(full == strlen(message_of(sensor)));
  CHECK(vexo_sensor_message(sensor, small, sizeof small) == full);
  CHECK(small[sizeof small - 1] == '\0');
  /* The cut is made by bytes, not characters: 7 bytes hold 串 and 口 at three bytes each, plus the
     first byte of 未. A host that shows a cut text must expect a broken last character. */
  CHECK(strncmp(small, message_of(sensor), sizeof small - 1) == 0);
  CHECK(strcmp(message_of(sensor), "串口未打开！API: getDeviceSensorStatus, Check: !isPortOpended") == 0);
}

/* ---- every operation against a sensor ----------------------------------------- */

typedef struct collected {
  int count;
  /* Messages that arrived with colour 1, a subset of count. */
  int failures;
  char last[512];
} collected;

static void collect(void* user_data, const char* text, int color) {
  collected* c = (collected*)user_data;
  ++c->count;
  if (color == 1) ++c->failures;
  /* strncpy writes no terminator when the text has 511 bytes or more, hence the explicit one that
     follows. */
  strncpy(c->last, text, sizeof c->last - 1);
  c->last[sizeof c->last - 1] = '\0';
}

/* True when the zero-separated list names `port`. */
static int list_names(const char* list, const char* port) {
  /* Steps from name to name until it meets an empty one, so the list must end with an extra zero
     byte. With "COM1\0COM3\0\0" it advances 5 bytes twice and stops on the final zero; an empty
     list gives 0 at once. */
  for (; *list; list += strlen(list) + 1) {
    if (strcmp(list, port) == 0) return 1;
  }
  return 0;
}

/* Takes one handle through a whole session, and the order carries meaning: message counts are
   exact, the duty is refused until the laser is on, and the last checks need the port closed
   again. */
static void test_operations(void) {
  sim device;
  vexo_sensor* sensor = vexo_sensor_create();
  collected seen;
  char ports[8192], info[VEXO_INFO_BUFFER_SIZE];
  size_t length = 0, needed = 0;
  vexo_status status;
  int i;
  /* Signs, fractions, a large exponent and a negative zero, so that a conversion losing precision
     or the sign of zero shows up in the comparison below. */
  const double saved[VEXO_MATRIX_ELEMENTS] = {1.5, -2.25, 3.0, 4.125, 5e-3, -6e10,
                                              7.0, 8.0,   9.0, 10.0,  11.0, -0.0};
  double loaded[VEXO_MATRIX_ELEMENTS];

  memset(&seen, 0, sizeof seen);
  start_or_die(&device, NULL, "FW 2.7.1 (sim)");
  CHECK(sensor != NULL);
  /* The handle keeps a pointer to seen, which lives on this stack frame, so the handle must be
     destroyed before the function returns. Registering before the first failing call is what makes
     the counts below exact. */
  CHECK_CODE(vexo_sensor_set_message_callback(sensor, collect, &seen), VEXO_OK);
  test_message_copy(sensor);
  CHECK(seen.count == 1 && seen.failures == 1);

  /* Port list: ask for the size first, then read it. */
  CHECK_CODE(vexo_sensor_ports(sensor, NULL, 0, &needed), VEXO_E_BUFFER_TOO_SMALL);
  /* Strictly greater, because the list also needs room for the terminator after the name. */
  CHECK(needed > strlen(device.port));
  CHECK_CODE(vexo_sensor_ports(sensor, ports, sizeof ports, &length), VEXO_OK);
  CHECK(length > 0 && ports[length - 1] == '\0');
  CHECK(list_names(ports, device.port));

  CHECK_CODE(vexo_sensor_is_open(sensor), 0);
  CHECK_CODE(vexo_sensor_open(sensor, device.port), VEXO_OK);
  CHECK_CODE(vexo_sensor_is_open(sensor), 1);
  /* The success message names the port, with the host's default colour. */
  CHECK(contains(message_of(sensor), "成功"));
  CHECK(contains(message_of(sensor), device.port));
  /* The refused status call gave 1, the size query 2, both in colour 1, and the open 3 in another
     colour. The successful port read and the is_open calls must therefore have sent nothing. */
  CHECK(seen.count == 3 && seen.failures == 2); /* the size query, then the open */

  CHECK_CODE(vexo_sensor_status(sensor, &status), VEXO_OK);
  CHECK(status.sensor_status == 1 && status.data_valid == 1);
  CHECK(status.temperature == 235 && status.humidity == 41);
  /* The earlier success text of the open is gone: the text belongs to the latest call and does not
     build up over a session. */
  CHECK(strcmp(message_of(sensor), "") == 0); /* a call without messages */

  CHECK_CODE(vexo_sensor_set_camera(sensor, 1), VEXO_OK);
  CHECK_CODE(vexo_sensor_set_camera(sensor, 0), VEXO_OK);

  CHECK_CODE(vexo_sensor_set_duty(sensor, 1000, 50), VEXO_E_FAILED); /* laser not on */
  CHECK(contains(message_of(sensor), "激光器未打开"));
  /* The port is already open under this name, which is accepted. On a closed handle the call opens
     the port itself, as test_faults relies on. */
  CHECK_CODE(vexo_sensor_laser_on(sensor, device.port, 1000, 50), VEXO_OK);
  CHECK_CODE(vexo_sensor_is_laser_on(sensor), 1);
  /* The top of both ranges: 65535 is still accepted, while 65536 is refused in bad_cases, and 255
     is the most a byte can hold. */
  CHECK_CODE(vexo_sensor_set_duty(sensor, 65535, 255), VEXO_OK);
  CHECK_CODE(vexo_sensor_laser_off(sensor), VEXO_OK);
  CHECK_CODE(vexo_sensor_is_laser_on(sensor), 0);

  CHECK_CODE(vexo_sensor_set_device_info(sensor, "line sensor 线激光 #7"), VEXO_OK);
  CHECK_CODE(vexo_sensor_device_info(sensor, info, sizeof info, &length), VEXO_OK);
  CHECK(strcmp(info, "line sensor 线激光 #7") == 0);
  /* The length counts the terminator. The text has 12 + 9 + 3 = 24 bytes in UTF-8, three for each
     of the Chinese characters, so 25 is expected. */
  CHECK(length == strlen(info) + 1);
  /* Too small: the length needed comes back, nothing is copied. */
  strcpy(info, "untouched");
  CHECK_CODE(vexo_sensor_device_info(sensor, info, 4, &length), VEXO_E_BUFFER_TOO_SMALL);
  CHECK(length == strlen("line sensor 线激光 #7") + 1);
  CHECK(strcmp(info, "untouched") == 0);
  CHECK(contains(message_of(sensor), "缓冲区太小"));

  CHECK_CODE(vexo_sensor_program_info(sensor, info, sizeof info, NULL), VEXO_OK);
  CHECK(strcmp(info, "FW 2.7.1 (sim)") == 0);

  CHECK_CODE(vexo_sensor_save_matrix(sensor, saved, VEXO_MATRIX_ELEMENTS), VEXO_OK);
  memset(loaded, 0, sizeof loaded);
  CHECK_CODE(vexo_sensor_load_matrix(sensor, loaded, VEXO_MATRIX_ELEMENTS), VEXO_OK);
  /* Compares bits, because == treats 0.0 and -0.0 as equal and would miss a lost sign in the last
     element. The cleared array holds 0.0 there, so an element that was not loaded fails as well. */
  for (i = 0; i < VEXO_MATRIX_ELEMENTS; ++i) CHECK(memcmp(&loaded[i], &saved[i], sizeof(double)) == 0);

  CHECK_CODE(vexo_sensor_reset(sensor), VEXO_OK);
  CHECK_CODE(vexo_sensor_is_open(sensor), 1);

  /* The image goes out, the sensor flashes it (about 10 s) and says yes. */
  CHECK_CODE(vexo_sensor_update(sensor, image, sizeof image), VEXO_OK);

  /* Fast, without trace, with progress: the counts rise to the whole, and
   * the result is read as soon as it is in. */
  {
    progress_seen progress = {0, 0, 0, 1};
    CHECK_CODE(vexo_sensor_set_fast_exchange(sensor, 1), VEXO_OK);
    CHECK_CODE(vexo_sensor_set_trace(sensor, 0), VEXO_OK);
    CHECK_CODE(vexo_sensor_update_with_progress(sensor, image, sizeof image, on_progress, &progress), VEXO_OK);
    /* The number of reports is left open, since the image may go out in one piece or several; only
       the rise and the final count are fixed. */
    CHECK(progress.calls >= 1);
    CHECK(progress.rising);
    CHECK(progress.last_sent == sizeof image);
    CHECK(progress.last_total == sizeof image);
    /* Fast exchange is a setting of the handle that outlasts the update, so it is put back here.
       Trace stays off for the remaining calls. */
    CHECK_CODE(vexo_sensor_set_fast_exchange(sensor, 0), VEXO_OK);
  }

  /* A second open with another name is refused and keeps the first port. */
  CHECK_CODE(vexo_sensor_open(sensor, "no-such-port"), VEXO_E_FAILED);
  CHECK(contains(message_of(sensor), "已打开另一个串口，请先关闭！"));
  CHECK_CODE(vexo_sensor_is_open(sensor), 1);
  CHECK_CODE(vexo_sensor_close(sensor), VEXO_OK);
  CHECK_CODE(vexo_sensor_is_open(sensor), 0);
  CHECK_CODE(vexo_sensor_reset(sensor), VEXO_E_FAILED);
  CHECK(strcmp(message_of(sensor), "串口未打开！API: resetDevice, Check: !isPortOpended") == 0);
  /* The callback and the handle must deliver the same text. This holds only for messages under 512
     bytes, as collect cuts longer ones. */
  CHECK(strcmp(seen.last, message_of(sensor)) == 0);

  vexo_sensor_destroy(sensor);
  sim_stop(&device);
}

/* ---- bad input on an open port: a code, a message, nothing sent ------------- */

static vexo_sensor* bad_sensor;

/* These adapters take no argument and use bad_sensor, so the table may only run once
   test_bad_input has set and opened it. */
static int bad_open(void) { return vexo_sensor_open(bad_sensor, NULL); }
static int bad_laser_on_port(void) { return vexo_sensor_laser_on(bad_sensor, NULL, 1000, 50); }
/* The name "x" is not the open port, yet the case expects an argument error rather than
   VEXO_E_FAILED, so the range has to be checked before the port is looked at. */
static int bad_laser_on_word(void) { return vexo_sensor_laser_on(bad_sensor, "x", 65536, 50); }
static int bad_laser_on_byte(void) { return vexo_sensor_laser_on(bad_sensor, "x", 1000, -1); }
static int bad_duty(void) { return vexo_sensor_set_duty(bad_sensor, -1, 0); }
static int bad_status(void) { return vexo_sensor_status(bad_sensor, NULL); }
/* A null buffer is an error here because the size is not 0; with size 0 the same function treats
   it as a size query. */
static int bad_ports_buffer(void) { return vexo_sensor_ports(bad_sensor, NULL, 16, NULL); }
static int bad_ports_size(void) { return vexo_sensor_ports(bad_sensor, scratch, 1, NULL); }
static int bad_device_info(void) { return vexo_sensor_device_info(bad_sensor, NULL, 64, NULL); }
/* Unlike the port list, this function offers no size query: a null buffer is refused even with
   size 0. */
static int bad_program_info(void) { return vexo_sensor_program_info(bad_sensor, NULL, 0, NULL); }
static int bad_set_device_info(void) { return vexo_sensor_set_device_info(bad_sensor, NULL); }
static int bad_load_null(void) { return vexo_sensor_load_matrix(bad_sensor, NULL, 12); }
static int bad_load_count(void) { return vexo_sensor_load_matrix(bad_sensor, matrix12, 9); }
static int bad_save_null(void) { return vexo_sensor_save_matrix(bad_sensor, NULL, 12); }
/* One more than matrix12 holds, so the count must be refused before any element is read. */
static int bad_save_count(void) { return vexo_sensor_save_matrix(bad_sensor, matrix12, 13); }
static int bad_update_null(void) { return vexo_sensor_update(bad_sensor, NULL, 100); }
/* The largest size_t, far beyond the four bytes of image; it must be refused before the data is
   touched or the size is narrowed to an int. */
static int bad_update_size(void) { return vexo_sensor_update(bad_sensor, image, (size_t)-1); }

typedef struct bad_case {
  int (*call)(void);
  int expected;
  const char* check; /* part of the message */
} bad_case;

/* The message fragment shows which argument was refused, which the code alone cannot, as nearly
   all rows share VEXO_E_ARGUMENT. */
static const bad_case bad_cases[] = {
    {bad_open, VEXO_E_ARGUMENT, "port == NULL"},
    {bad_laser_on_port, VEXO_E_ARGUMENT, "port == NULL"},
    {bad_laser_on_word, VEXO_E_ARGUMENT, "word_arg"},
    {bad_laser_on_byte, VEXO_E_ARGUMENT, "byte_arg"},
    {bad_duty, VEXO_E_ARGUMENT, "word_arg"},
    {bad_status, VEXO_E_ARGUMENT, "status == NULL"},
    {bad_ports_buffer, VEXO_E_ARGUMENT, "buffer == NULL"},
    {bad_ports_size, VEXO_E_BUFFER_TOO_SMALL, "size < length"},
    {bad_device_info, VEXO_E_ARGUMENT, "buffer == NULL"},
    {bad_program_info, VEXO_E_ARGUMENT, "buffer == NULL"},
    {bad_set_device_info, VEXO_E_ARGUMENT, "text == NULL"},
    {bad_load_null, VEXO_E_ARGUMENT, "matrix == NULL"},
    {bad_load_count, VEXO_E_ARGUMENT, "count != 12"},
    {bad_save_null, VEXO_E_ARGUMENT, "matrix == NULL"},
    {bad_save_count, VEXO_E_ARGUMENT, "count != 12"},
    {bad_update_null, VEXO_E_ARGUMENT, "image == NULL"},
    {bad_update_size, VEXO_E_ARGUMENT, "size > INT_MAX"},
};

static void test_bad_input(void) {
  sim device;
  size_t i;
  int frames;
  start_or_die(&device, NULL, NULL);
  bad_sensor = vexo_sensor_create();
  CHECK_CODE(vexo_sensor_open(bad_sensor, device.port), VEXO_OK);
  CHECK_CODE(vexo_sensor_set_camera(bad_sensor, 1), VEXO_OK);
  frames = sim_frame_count(&device);
  /* Opening sends no frame and the camera command sends one. That fixes the baseline and shows
     that the counter does see traffic. */
  CHECK(frames == 1);
  for (i = 0; i < sizeof bad_cases / sizeof bad_cases[0]; ++i) {
    const char* text;
    CHECK_CODE(bad_cases[i].call(), bad_cases[i].expected);
    text = message_of(bad_sensor);
    CHECK(contains(text, bad_cases[i].check));
    if (!contains(text, bad_cases[i].check)) fprintf(stderr, "  case %d: message '%s'\n", (int)i, text);
  }
  /* Still open and in step: nothing reached the sensor. */
  CHECK_CODE(vexo_sensor_is_open(bad_sensor), 1);
  /* Compared before the status call below, which has to ask the sensor and would raise the count. */
  CHECK(sim_frame_count(&device) == frames);
  /* A valid answer now shows that the refused calls left no stray bytes to upset the exchange. */
  CHECK_CODE(vexo_sensor_status(bad_sensor, &status_out), VEXO_OK);
  CHECK_CODE(vexo_sensor_close(bad_sensor), VEXO_OK);
  vexo_sensor_destroy(bad_sensor);
  sim_stop(&device);
}

/* ---- sensor faults, and two handles with their own messages ------------------- */

static void test_faults(void) {
  /* Options for the simulator's command line, closed by NULL as start_or_die expects. */
  static const char* const invalid_data[] = {"--invalid-data", NULL};
  static const char* const error_code[] = {"--error-code", "3", NULL};
  sim invalid, failing;
  vexo_sensor* first = vexo_sensor_create();
  vexo_sensor* second = vexo_sensor_create();
  vexo_status status;
  start_or_die(&invalid, invalid_data, NULL);
  start_or_die(&failing, error_code, NULL);

  CHECK_CODE(vexo_sensor_open(first, invalid.port), VEXO_OK);
  CHECK_CODE(vexo_sensor_open(second, failing.port), VEXO_OK);

  /* Temperature and humidity not valid: a failure that still says the
   * sensor is ready. */
  memset(&status, 0x55, sizeof status);
  CHECK_CODE(vexo_sensor_status(first, &status), VEXO_E_FAILED);
  /* The struct was filled with 0x55 beforehand, so the 0 and the 1 must have been written by the
     call even though it failed. */
  CHECK(status.data_valid == 0 && status.sensor_status == 1);
  CHECK(contains(message_of(first), "传回温湿度数据无效"));

  /* A device error: the handle keeps its own messages. */
  CHECK_CODE(vexo_sensor_set_camera(second, 1), VEXO_E_FAILED);
  CHECK(strlen(message_of(second)) > 0);
  CHECK(is_utf8(message_of(second)));
  CHECK(contains(message_of(first), "传回温湿度数据无效"));

  /* A port name that is not UTF-8 comes back as valid UTF-8. */
  {
    vexo_sensor* third = vexo_sensor_create();
    CHECK_CODE(vexo_sensor_open(third, "\xff\xfe\x80port"), VEXO_E_FAILED);
    CHECK(contains(message_of(third), "不存在此串口"));
    CHECK(is_utf8(message_of(third)));
    CHECK(contains(message_of(third), "???port"));
    vexo_sensor_destroy(third);
  }

  /* The laser is on, then the sensor goes away: closing reports the failed
   * switch-off and the port counts as closed all the same. */
  {
    sim vanishing;
    vexo_sensor* fourth = vexo_sensor_create();
    int code;
    start_or_die(&vanishing, NULL, NULL);
    CHECK_CODE(vexo_sensor_laser_on(fourth, vanishing.port, 1000, 50), VEXO_OK);
    sim_stop(&vanishing);
    code = vexo_sensor_close(fourth);
    /* Both codes report the failed switch-off; the second adds that closing the port failed too,
       and the test accepts either. */
    CHECK(code == VEXO_E_LASER_OFF || code == VEXO_E_LASER_OFF_AND_PORT_CLOSE);
    CHECK(contains(message_of(fourth), "关闭激光器失败"));
    CHECK_CODE(vexo_sensor_is_open(fourth), 0);
    vexo_sensor_destroy(fourth);
  }

  CHECK_CODE(vexo_sensor_close(first), VEXO_OK);
  CHECK_CODE(vexo_sensor_close(second), VEXO_OK);
  vexo_sensor_destroy(first);
  vexo_sensor_destroy(second);
  /* The simulators stop only after both handles are closed; stopping them earlier would make the
     closes run against vanished ports, which is the case tested separately above. */
  sim_stop(&invalid);
  sim_stop(&failing);
}

int main(void) {
  test_null_handle();
  test_bad_input();
  test_faults();
  test_operations();
  printf("laser C interface: %d checks, %d failed\n", checks, failures);
  /* The failure count is reduced to 0 or 1, because an exit status may keep only its low eight
     bits and 256 failures would then look like success. */
  return failures == 0 ? 0 : 1;
}
