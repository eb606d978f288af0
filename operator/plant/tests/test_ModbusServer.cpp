// The Modbus TCP server against independent clients: mbpoll and pymodbus,
// and raw sockets for the clients that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <atomic>
#include <cstring>
#include <thread>

#include "TModbusRequest.h"
#include "TModbusServer.h"
#include "plant_test_support.h"

namespace halden::plant::test {
namespace {

TModbusConfig LoopbackConfig() {
  TModbusConfig config;
  config.listenAddr = "127.0.0.1";
  config.port = 0;
  return config;
}

// The client's lines, one per answer.
std::vector<std::string> Pymodbus(std::uint16_t port, int unit, std::vector<std::string> ops) {
  std::vector<std::string> argv{"/usr/bin/python3", HALDEN_MODBUS_CLIENT_PY, std::to_string(port), std::to_string(unit)};
  argv.insert(argv.end(), ops.begin(), ops.end());
  TChild child(argv);
  std::vector<std::string> lines;
  while (auto line = child.ReadLine()) lines.push_back(*line);
  child.Wait();
  return lines;
}

std::string Mbpoll(std::uint16_t port, std::vector<std::string> options) {
  std::vector<std::string> argv{"mbpoll", "-m", "tcp", "-p", std::to_string(port), "-0", "-1", "-o", "5"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("127.0.0.1");
  TChild child(argv);
  std::string out;
  while (auto line = child.ReadLine()) out += *line + "\n";
  child.Wait();
  return out;
}

// A raw TCP connection to the server.
int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // A reply that never comes fails the test instead of hanging it.
  timeval patience{static_cast<time_t>(kPatience.count() / 1000), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return fd;
}

std::vector<std::uint8_t> ReadInputRequest(std::uint16_t transaction, std::uint16_t address, std::uint16_t count) {
  return {static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0, 0, 0, 6, 1, 4,
          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
          static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
}

// True when the peer closed the connection (reads up to the end).
bool ClosedByPeer(int fd) {
  char sink[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kPatience.count())) <= 0) return false;
    const ssize_t got = recv(fd, sink, sizeof sink, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
}

TEST(ModbusServer, InputRegistersAsMbpollReadsThem) {
  TScriptedPlant plant;
  TPlantReading reading = LiveReading(-12.345f);
  plant.Set(reading, reading.lastReplyUnixMs + 70000);
  TModbusServer server(plant, LoopbackConfig());
  ASSERT_TRUE(server.WaitListening(kPatience));
  const std::string words = Mbpoll(server.Port(), {"-t", "3", "-r", "0", "-c", "10"});
  const auto z = static_cast<std::uint32_t>(-12345);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &reading.heightMm, 4);
  const std::vector<unsigned> expected{z >> 16, z & 0xFFFF, bits >> 16, bits & 0xFFFF, 0, 250, 1, 70000 - 65536, 3, 1};
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NE(words.find("[" + std::to_string(i) + "]: \t" + std::to_string(expected[i])),
              std::string::npos)
        << i << "\n" << words;
  // The 32-bit values as mbpoll puts them together, high word first.
  EXPECT_NE(Mbpoll(server.Port(), {"-t", "3:int", "-B", "-r", "0", "-c", "1"}).find("-12345"), std::string::npos);
  EXPECT_NE(Mbpoll(server.Port(), {"-t", "3:float", "-B", "-r", "2", "-c", "1"}).find("-12.345"), std::string::npos);
}

TEST(ModbusServer, AnswersToEachKindOfRequestFromPymodbus) {
  TScriptedPlant plant;
  plant.Set(LiveReading(3.0f), 1700000000500);
  struct Case {
    bool writes;
    TMoveAnswer answer;
    std::vector<std::string> ops;
    std::string expected;
    std::optional<double> moved;
  };
  const std::vector<Case> cases{
      {false, {}, {"read-input", "4", "2"}, "registers 0 250", {}},
      {false, {}, {"read-input", "9", "2"}, "exception 2", {}},    // past the map
      {false, {}, {"read-input", "200", "1"}, "exception 2", {}},
      {false, {}, {"write", "100", "0", "5000"}, "exception 1", {}},  // writes off
      {true, {TMoveResult::Sent, {}}, {"write", "100", "0", "5000"}, "written", 5.0},
      {true, {TMoveResult::Sent, {}}, {"write", "100", "65535", "65036"}, "written", -0.5},
      {true, {TMoveResult::NotConnected, "not connected"}, {"write", "100", "0", "1"}, "exception 11", 0.001},
      {true, {TMoveResult::Refused, "outside"}, {"write", "100", "1", "0"}, "exception 3", 65.536},
      {true, {}, {"write", "100", "1"}, "exception 2", {}},  // half the target
      {true, {}, {"write", "0", "1", "2"}, "exception 2", {}},
  };
  for (const Case& c : cases) {
    TModbusConfig config = LoopbackConfig();
    config.writes = c.writes;
    TModbusServer server(plant, config);
    ASSERT_TRUE(server.WaitListening(kPatience));
    plant.SetAnswer(c.answer);
    const std::size_t movesBefore = plant.Moves().size();
    const auto lines = Pymodbus(server.Port(), 17, c.ops);
    ASSERT_EQ(lines.size(), 1u) << c.ops[0] << " " << c.ops[1];
    EXPECT_EQ(lines[0], c.expected) << c.ops[0] << " " << c.ops[1];
    const auto moves = plant.Moves();
    if (c.moved) {
      ASSERT_EQ(moves.size(), movesBefore + 1);
      EXPECT_DOUBLE_EQ(moves.back(), *c.moved);
    } else {
      EXPECT_EQ(moves.size(), movesBefore);
    }
  }
}

// 500 connections held open without a word, past a cap of 16: each new one
// pushes out one that never asked, and a client that asks is served.
TEST(ModbusServer, HeldConnectionsGiveWayToClientsThatAsk) {
  TScriptedPlant plant;
  plant.Set(LiveReading(1.0f));
  TModbusConfig config = LoopbackConfig();
  config.maxClients = 16;
  TModbusServer server(plant, config);
  ASSERT_TRUE(server.WaitListening(kPatience));
  // A client that asked once, then holds on.
  const int polling = Connect(server.Port());
  const auto request = ReadInputRequest(1, 4, 1);
  ASSERT_EQ(send(polling, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::uint8_t reply[64];
  ASSERT_EQ(recv(polling, reply, sizeof reply, 0), 11);
  std::vector<int> held;
  for (int i = 0; i < 500; ++i) held.push_back(Connect(server.Port()));
  ASSERT_TRUE(WaitUntil([&] { return server.Dropped() >= 500 - 15; }));
  EXPECT_LE(server.Clients(), 16u);
  EXPECT_NE(Mbpoll(server.Port(), {"-t", "3", "-r", "9", "-c", "1"}).find("[9]: \t1"), std::string::npos);
  // The first client is still there.
  ASSERT_EQ(send(polling, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(recv(polling, reply, sizeof reply, 0), 11);
  for (int fd : held) close(fd);
  close(polling);
}

// Streams that cannot be Modbus TCP are closed; the others go on being served.
TEST(ModbusServer, BrokenStreamsAreClosedAndCostOthersNothing) {
  TScriptedPlant plant;
  plant.Set(LiveReading(1.0f));
  TModbusServer server(plant, LoopbackConfig());
  ASSERT_TRUE(server.WaitListening(kPatience));
  const std::vector<std::vector<std::uint8_t>> streams{
      {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},  // another protocol
      {0, 1, 0, 0, 0xFF, 0xFF, 1, 4, 0, 0, 0, 1},                                        // oversized length
      {0, 1, 0, 0, 0, 1, 1},                                                              // length 1: no function
  };
  for (const auto& bytes : streams) {
    const int fd = Connect(server.Port());
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(ClosedByPeer(fd));
    close(fd);
  }
  // A truncated frame waits for its end without holding up another client.
  const int truncated = Connect(server.Port());
  const auto request = ReadInputRequest(7, 0, 10);
  ASSERT_EQ(send(truncated, request.data(), 9, 0), 9);
  EXPECT_NE(Mbpoll(server.Port(), {"-t", "3", "-r", "9", "-c", "1"}).find("[9]: \t1"), std::string::npos);
  ASSERT_EQ(send(truncated, request.data() + 9, 3, 0), 3);
  std::uint8_t reply[64];
  EXPECT_EQ(recv(truncated, reply, 9 + 20, MSG_WAITALL), 9 + 20);
  EXPECT_EQ(reply[1], 7);  // its own transaction
  close(truncated);
}

// A client that floods requests and never reads its replies is dropped once
// its replies no longer fit; meanwhile another is served.
TEST(ModbusServer, FloodThatNeverReadsIsDropped) {
  TScriptedPlant plant;
  plant.Set(LiveReading(1.0f));
  TModbusServer server(plant, LoopbackConfig());
  ASSERT_TRUE(server.WaitListening(kPatience));
  const int flood = Connect(server.Port());
  int small = 4096;
  setsockopt(flood, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 256; ++i) {
    const auto r = ReadInputRequest(static_cast<std::uint16_t>(i), 0, 10);
    burst.insert(burst.end(), r.begin(), r.end());
  }
  // The flood goes on in a thread of its own, as fast as the socket takes it,
  // while this one keeps asking as a well-behaved client.
  std::atomic<bool> refused{false};
  std::thread flooder([&] {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (server.Dropped() == 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{flood, POLLOUT, 0};
      if (poll(&p, 1, 20) == 1 && (p.revents & POLLOUT) &&
          send(flood, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        refused.store(true);
        return;
      }
    }
  });
  // Each round must be served; the loop ends when the flooder is gone.
  while (server.Dropped() == 0 && !refused.load() &&
         Mbpoll(server.Port(), {"-t", "3", "-r", "9", "-c", "1"}).find("[9]: \t1") != std::string::npos) {
  }
  flooder.join();
  EXPECT_TRUE(WaitUntil([&] { return server.Dropped() >= 1; }));
  EXPECT_TRUE(WaitUntil([&] { return server.Clients() == 0; }));
  // Served while the flood went on, and after it.
  EXPECT_NE(Mbpoll(server.Port(), {"-t", "3", "-r", "9", "-c", "1"}).find("[9]: \t1"), std::string::npos);
  close(flood);
}

TEST(ModbusServer, AddressesOutsideTheAllowListAreClosedAtOnce) {
  TScriptedPlant plant;
  TModbusConfig config = LoopbackConfig();
  config.allow = *ParseAddressFilter("10.0.0.0/8, 192.168.1.7");
  TModbusServer server(plant, config);
  ASSERT_TRUE(server.WaitListening(kPatience));
  const int fd = Connect(server.Port());
  EXPECT_TRUE(ClosedByPeer(fd));
  close(fd);
  config.allow = *ParseAddressFilter("127.0.0.0/8");
  TModbusServer admitting(plant, config);
  ASSERT_TRUE(admitting.WaitListening(kPatience));
  EXPECT_NE(Mbpoll(admitting.Port(), {"-t", "3", "-r", "9", "-c", "1"}).find("[9]: \t1"), std::string::npos);
}

// The allow list reads as the vision port's --vision-allow does.
TEST(ModbusRequest, AllowLists) {
  struct Case {
    std::string text;
    bool parses;
    std::uint32_t probe;
    bool admitted;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", true, 0x7F000001, true},         {"127.0.0.1", true, 0x7F000002, false},
      {"10.0.0.0/8", true, 0x0A0B0C0D, true},        {"0.0.0.0/0", true, 0xC0A80101, true},
      {"10.0.0.0/8,192.168.0.0/16", true, 0xC0A80101, true},
      {"10.0.0.0/33", false, 0, false},              {"10.0.0/8", false, 0, false},
      {"", false, 0, false},                          {"10.0.0.0/", false, 0, false},
      {"10.0.0.7/8", false, 0, false},
      {"10.0.0.0/8,", false, 0, false},       {"x", false, 0, false},
  };
  for (const Case& c : cases) {
    const auto list = ParseAddressFilter(c.text);
    EXPECT_EQ(list.has_value(), c.parses) << c.text;
    if (list) {
      EXPECT_EQ(list->Allows(c.probe), c.admitted) << c.text;
    }
  }
}

TEST(ModbusRequest, RegistersOfReadingsAtTheEdges) {
  TPlantReading r;
  r.heightMm = 3000000.0f;  // beyond the i32 micrometres: saturates
  r.refreshRate = 1e9;
  r.lastReplyUnixMs = 0;  // never a reply: the age saturates
  auto regs = InputRegisters(r);
  EXPECT_EQ((regs[0] << 16) | regs[1], 0x7FFFFFFFu);
  EXPECT_EQ(regs[4], 2);
  EXPECT_EQ(regs[5], 65535);
  EXPECT_EQ(regs[6], 0xFFFF);
  EXPECT_EQ(regs[7], 0xFFFF);
  r.heightMm = NAN;
  r.lastReplyUnixMs = 2000;
  r.nowUnixMs = 1000;  // a clock that went back: no negative age
  regs = InputRegisters(r);
  EXPECT_EQ(regs[0], 0);
  EXPECT_EQ(regs[1], 0);
  EXPECT_EQ(regs[6], 0);
  EXPECT_EQ(regs[7], 0);
}

}  // namespace
}  // namespace halden::plant::test
