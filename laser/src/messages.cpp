#include "messages.h"

#include <algorithm>
#include <vector>

#include "vexoFunctions.h"

namespace vexo_detail {
namespace {

TextEncoder& GbkEncoder() {
  // Built on first use and then shared by all threads.
  static TextEncoder encoder("GBK");
  return encoder;
}

thread_local MessageObserver* currentObserver = nullptr;

struct HeldMessage {
  std::string utf8;
  int color;
};

struct ThreadMessages {
  int depth = 0;
  std::vector<HeldMessage> held;
};

ThreadMessages& Held() {
  thread_local ThreadMessages messages;
  return messages;
}

void Deliver(std::string_view utf8, int color) {
  if (currentObserver && currentObserver->Observe(utf8, color)) return;
  vexo::APPshowMessage(Utf8ToGbk(utf8), color);
}

void Report(std::string_view utf8, int color) {
  auto& messages = Held();
  if (messages.depth > 0) {
    messages.held.push_back({std::string(utf8), color});
    return;
  }
  Deliver(utf8, color);
}

}  // namespace

ScopedMessageObserver::ScopedMessageObserver(MessageObserver& observer) : previous_(currentObserver) {
  currentObserver = &observer;
}

// Nested observers must end in reverse order on the thread that installed them, or a stale pointer
// comes back.
ScopedMessageObserver::~ScopedMessageObserver() { currentObserver = previous_; }

// Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a character and count as
// one.
std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

std::string AsciiOnly(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    out.push_back(lead < 0x80 ? utf8[i] : '?');
    // A character cut off at the end stops at the text's end: 41 E4 BD gives "A?".
    i += std::min(Utf8SequenceLength(lead), utf8.size() - i);
  }
  return out;
}

std::string Utf8ToGbk(std::string_view utf8) { return GbkEncoder().Convert(utf8); }

MessageBatch::MessageBatch() : outermost_(Held().depth++ == 0) {}

MessageBatch::~MessageBatch() {
  auto& messages = Held();
  --messages.depth;
  if (!outermost_) return;
  std::vector<HeldMessage> held;
  held.swap(messages.held);
  for (const auto& message : held) Deliver(message.utf8, message.color);
}

void ReportFailure(std::string_view utf8) { Report(utf8, kFailureColor); }

// The colour is the one in force when the message is reported, also when it
// is delivered later.
void ReportWithDefaultColor(std::string_view utf8) { Report(utf8, vexo::G_appshowMsg_defaultColor); }

}  // namespace vexo_detail
