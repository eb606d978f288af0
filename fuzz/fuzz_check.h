// What every harness shares: the check that turns a broken property into a
// crash libFuzzer records, and the entry points the replay runner calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A property that does not hold is a finding like any sanitizer report:
// print it and abort so that the input is kept.
#define FUZZ_CHECK(condition, ...)                                                          \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s: ", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, __VA_ARGS__);                                                    \
      std::fprintf(stderr, "\n");                                                           \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

// How long a harness waits for the code under test before it calls it hung.
// Generous: the fuzzers run at the lowest priority on a shared machine.
inline constexpr std::chrono::seconds kHangLimit{60};

// A wait that took long but ended is load, not a finding; say so, so that a
// slow machine is not mistaken for a slow program.
inline void ReportIfSlow(const char* what, std::chrono::steady_clock::time_point since) {
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  if (took > 5.0) std::fprintf(stderr, "note: %s took %.1f s\n", what, took);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
