// The Modbus TCP request path without the server's thread: arbitrary bytes,
// cut at arbitrary points, as one client's stream into the framer, each
// frame decided on and answered by libmodbus into a socket pair. Every
// answer must be one whole Modbus TCP reply to that frame's own transaction
// and function, and the framer must never hold more than it can.
#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "TModbusRequest.h"
#include "fuzz_check.h"
#include "input_cuts.h"

using namespace halden::plant;

namespace {

std::vector<std::uint8_t> Drain(int fd) {
  std::vector<std::uint8_t> bytes(2048);
  const ssize_t got = recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "no socket pair");
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new_start_address(0, 0, 0, 0, kMoveTargetAddress, 2, 0, kInputRegisterCount);
  modbus_set_socket(ctx, pair[0]);
  TModbusFramer framer;
  // Byte 0 as input_cuts.h reads it, without its pause (nothing here
  // waits); its bit 4 allows writes.
  std::vector<std::uint8_t> input(data, data + size);
  const bool writes = size > 0 && (data[0] & 16u);
  if (!input.empty()) input[0] &= static_cast<std::uint8_t>(~8u);
  bool closed = false;  // as the server closes the connection
  halden::fuzz::SendInPieces(input, [&](std::span<const std::uint8_t> cut) {
    const std::uint8_t* piece = cut.data();
    std::size_t length = cut.size();
    while (length > 0 && framer.Broken().empty() && !closed) {
      const auto space = framer.FreeSpace();
      FUZZ_CHECK(!space.empty() || framer.Next(), "a full buffer without a whole frame");
      const std::size_t n = std::min(space.size(), length);
      std::copy(piece, piece + n, space.begin());
      framer.Filled(n);
      piece += n;
      length -= n;
      while (auto frame = framer.Next()) {
        FUZZ_CHECK(frame->size() >= 8 && frame->size() <= kMaxAduBytes, "frame of %zu bytes", frame->size());
        const TModbusDecision decision = Decide(*frame, writes);
        int sent = 0;
        if (decision.action == TModbusAction::Close) {
          FUZZ_CHECK((*frame)[7] & 0x80, "closed on function %d", (*frame)[7]);
          closed = true;
          break;
        }
        if (decision.action == TModbusAction::Library) {
          sent = modbus_reply(ctx, frame->data(), static_cast<int>(frame->size()), map);
        } else if (decision.action == TModbusAction::Exception) {
          sent = modbus_reply_exception(ctx, frame->data(), decision.exception);
        } else {
          FUZZ_CHECK(writes && (*frame)[7] == 16, "a move without writes allowed");
          sent = modbus_reply(ctx, frame->data(), static_cast<int>(frame->size()), map);
        }
        FUZZ_CHECK(sent > 0, "no reply: %s", modbus_strerror(errno));
        const auto reply = Drain(pair[1]);
        FUZZ_CHECK(reply.size() == static_cast<std::size_t>(sent) && reply.size() >= 9, "reply of %zu bytes", reply.size());
        FUZZ_CHECK(reply[0] == (*frame)[0] && reply[1] == (*frame)[1], "reply to another transaction");
        FUZZ_CHECK(((reply[4] << 8) | reply[5]) + 6u == reply.size(), "reply length field does not match");
        FUZZ_CHECK((reply[7] & 0x7F) == (*frame)[7], "reply for function %d to function %d", reply[7], (*frame)[7]);
      }
    }
  });
  modbus_mapping_free(map);
  modbus_free(ctx);
  close(pair[0]);
  close(pair[1]);
  return 0;
}
