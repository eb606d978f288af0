// Operator messages of the library. Texts are written in UTF-8 here and
// handed to the host's support library as GBK byte strings.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vexo_detail {

// Colour of every failure message.
inline constexpr int kFailureColor = 1;

// Converts UTF-8 text to one character set. Characters the set cannot
// represent become '?', so a message is never lost to a conversion error;
// when the system has no converter for the set, every character outside
// ASCII does (AsciiOnly). Safe to use from several threads.
class TextEncoder {
 public:
  explicit TextEncoder(const char* charset);
  ~TextEncoder();
  TextEncoder(const TextEncoder&) = delete;
  TextEncoder& operator=(const TextEncoder&) = delete;

  std::string Convert(std::string_view utf8);

 private:
  // The system's converter, defined in the platform's file; null when the
  // system has none for the set.
  struct Converter;
  std::unique_ptr<Converter> converter_;
};

// Bytes taken by the UTF-8 character that starts with `lead`; a stray byte
// counts as one.
std::size_t Utf8SequenceLength(unsigned char lead);

// Every character outside ASCII as one '?', rather than UTF-8 bytes passed
// off as another character set.
std::string AsciiOnly(std::string_view utf8);

// GBK bytes of a UTF-8 text, as the host's support library takes them.
std::string Utf8ToGbk(std::string_view utf8);

// Sees every message reported on one thread, in UTF-8, before it goes to the
// host's support library. The C interface installs one for the length of a
// call, to keep a handle's messages and pass them to the handle's callback.
class MessageObserver {
 public:
  // True when the observer has delivered the message itself, so that it
  // does not go on to the host's support library.
  virtual bool Observe(std::string_view utf8, int color) = 0;

 protected:
  ~MessageObserver() = default;
};

// Installs `observer` for the calling thread until the scope ends; the
// previous one comes back then.
class ScopedMessageObserver {
 public:
  explicit ScopedMessageObserver(MessageObserver& observer);
  ~ScopedMessageObserver();
  ScopedMessageObserver(const ScopedMessageObserver&) = delete;
  ScopedMessageObserver& operator=(const ScopedMessageObserver&) = delete;

 private:
  MessageObserver* previous_;
};

// While one lives on a thread, the thread's messages are held back (text,
// colour and order kept) and reach the host when the outermost ends. The
// exchanges open one before they take a port's line, so a host's handler
// never runs while the line is held and may wait for other threads.
class MessageBatch {
 public:
  MessageBatch();
  ~MessageBatch();
  MessageBatch(const MessageBatch&) = delete;
  MessageBatch& operator=(const MessageBatch&) = delete;

 private:
  bool outermost_;
};

// Sends a failure message (colour 1) to the host.
void ReportFailure(std::string_view utf8);

// Sends a message with the host's current default colour.
void ReportWithDefaultColor(std::string_view utf8);

}  // namespace vexo_detail
