// ICMP echo on loopback only. Pings need a socket the system grants (raw as
// root, which includes the suite's network namespace); without one the tests
// that need it are skipped.
#include "TIcmpClient.h"

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, whose types it uses.
#include <iphlpapi.h>
// windows.h's name for CreateFileA would rename TIcmpLib::CreateFile here.
#undef CreateFile
#else
#include <arpa/inet.h>
#include <net/if.h>
#endif
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "icmp.h"  // the platform's address conversion, tested here too
#include "loopback_client.h"

namespace halden {
namespace {

using test::WaitUntil;

// Stands in for a UI thread: deliveries queue up until the test runs them.
class DeliveryQueue {
 public:
  TIcmpClient::TDispatcher Dispatcher() {
    return [this](std::function<void()> delivery) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(delivery));
    };
  }
  std::size_t Size() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  void RunAll() {
    std::deque<std::function<void()>> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(queue_);
    }
    for (auto& delivery : pending) delivery();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

struct EventLog {
  std::atomic<int> replies{0}, timeouts{0}, errors{0};
  void Attach(TIcmpClient& client) {
    client.OnReply = [this](TIcmpClient&) { ++replies; };
    client.OnTimeout = [this](TIcmpClient&) { ++timeouts; };
    client.OnError = [this](TIcmpClient&) { ++errors; };
  }
  int Total() const { return replies + timeouts + errors; }
};

std::uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

bool OnlyLoopbackInterface() {
#ifdef _WIN32
  // Every adapter the system reports must be a loopback one.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  }
  if (::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) != NO_ERROR) return false;
  for (auto* a = list; a != nullptr; a = a->Next)
    if (a->IfType != IF_TYPE_SOFTWARE_LOOPBACK) return false;
  return true;
#else
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return false;
  bool onlyLo = true;
  for (auto* i = list; i->if_index != 0; ++i) {
    if (std::string(i->if_name) != "lo") onlyLo = false;
  }
  ::if_freenameindex(list);
  return onlyLo;
#endif
}

// Windows always opens its echo service; whether it may send shows only at
// the first echo (Wine needs an ICMP or raw socket of the host for it).
bool EchoServiceRefused(const TIcmpLib& lib) {
#ifdef _WIN32
  TIcmpEchoReply reply{};
  return lib.Loaded() &&
         IcmpEchoOnce(lib, "127.0.0.1", 2000, reply) == -static_cast<int>(kIcmpGeneralFailure);
#else
  static_cast<void>(lib);
  return false;
#endif
}

#define REQUIRE_ICMP(client)                                                                               \
  if (!(client).IcmpLib().Loaded())                                                                        \
    GTEST_SKIP() << "this system grants neither an ICMP datagram nor a raw socket here";                   \
  if (EchoServiceRefused((client).IcmpLib())) GTEST_SKIP() << "the system's echo service refuses to send " \
                                                              "here"

TEST(IcmpClient, PingOfLoopbackSucceedsAndKeepsTheReply) {
  TIcmpClient client;
  REQUIRE_ICMP(client);
  ASSERT_TRUE(client.Ping("127.0.0.1", 2000));
  const TIcmpEchoReply reply = client.Reply();
  EXPECT_EQ(reply.Address, Loopback());
  EXPECT_EQ(reply.Status, kIcmpSuccess);
  EXPECT_LT(reply.RoundTripTime, 2000u);
  EXPECT_EQ(reply.DataSize, 5);
  EXPECT_EQ(client.HostAddr(), "127.0.0.1");
  EXPECT_EQ(client.Timeout(), 2000u);

  // An empty host keeps the previous address.
  ASSERT_TRUE(client.Ping("", 1500));
  EXPECT_EQ(client.HostAddr(), "127.0.0.1");
  EXPECT_EQ(client.Timeout(), 1500u);
}

TEST(IcmpClient, EchoCarriesHelloAndParseRepliesCountsTheAnswer) {
  TIcmpLib lib;
  if (!lib.Loaded()) GTEST_SKIP() << "no ICMP socket granted";
  if (EchoServiceRefused(lib)) GTEST_SKIP() << "the system's echo service refuses to send here";
  TIcmpHandle handle = lib.CreateFile();
  ASSERT_TRUE(handle);
  std::array<std::uint8_t, 1024> buffer{};
  ASSERT_EQ(lib.SendEcho(handle, Loopback(), "Hello", 5, nullptr, buffer.data(), buffer.size(), 2000), 1u);
  EXPECT_EQ(lib.ParseReplies(buffer.data(), buffer.size()), 1u);
  TIcmpEchoReply reply{};
  std::memcpy(&reply, buffer.data(), sizeof reply);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + reply.Data, reply.DataSize), "Hello");

  // Too small a reply buffer is refused before anything is sent.
  EXPECT_EQ(lib.SendEcho(handle, Loopback(), "Hello", 5, nullptr, buffer.data(), 30, 2000), 0u);
  EXPECT_EQ(TIcmpLib::LastError(), kIcmpBufTooSmall);
  EXPECT_TRUE(lib.CloseHandle(std::move(handle)));
  EXPECT_FALSE(lib.CloseHandle(nullptr)) << "no handle to close";
  EXPECT_EQ(lib.SendEcho(nullptr, Loopback(), "Hello", 5, nullptr, buffer.data(), buffer.size(), 2000), 0u);
  EXPECT_EQ(TIcmpLib::LastError(), kIcmpGeneralFailure) << "no handle to send on";
}

TEST(IcmpClient, PingWithoutARouteFailsAtOnce) {
  if (!OnlyLoopbackInterface()) {
    GTEST_SKIP() << "this network namespace has interfaces besides loopback; "
                    "run inside `unshare -rn` so nothing leaves the machine";
  }
  TIcmpClient client;
  REQUIRE_ICMP(client);
  ASSERT_TRUE(client.Ping("127.0.0.1", 2000));
  const TIcmpEchoReply before = client.Reply();
  // TEST-NET-1: with only loopback there is no route to it.
  EXPECT_FALSE(client.Ping("192.0.2.1", 2000));
  EXPECT_EQ(client.Reply().Address, before.Address) << "a failed ping keeps the previous reply";
}

TEST(IcmpClient, TextThatIsNoAddressIsRefusedWithoutSending) {
  for (const char* bad : {"", "controller.local", "1.2.3.4.5", "256.1.1.1"}) {
    SCOPED_TRACE(bad);
    // Refused before any socket exists, rather than sent to 255.255.255.255.
    EXPECT_EQ(IcmpParseAddress(bad), std::nullopt);
    TIcmpClient fresh;
    EXPECT_FALSE(fresh.Ping(bad, 500));
  }
  EXPECT_EQ(IcmpParseAddress("127.0.0.1"), htonl(INADDR_LOOPBACK));
}

TEST(IcmpClient, WithoutAnySocketEveryPingFailsAndNoEventFollows) {
  DeliveryQueue ui;
  EventLog log;
  {
    TIcmpClient client(ui.Dispatcher(), {});
    log.Attach(client);
    EXPECT_FALSE(client.IcmpLib().Loaded());
    EXPECT_FALSE(client.Ping("127.0.0.1", 2000));
    client.PingAsync("127.0.0.1", 2000);
    EXPECT_FALSE(client.PingRunning());
    EXPECT_EQ(client.HostAddr(), "127.0.0.1") << "the address is stored all the same";
  }  // joins any ping it started, which has queued its delivery by then
  EXPECT_EQ(ui.Size(), 0u) << "nothing was started to deliver";
  ui.RunAll();
  EXPECT_EQ(log.Total(), 0);
}

TEST(IcmpClient, AsyncPingDeliversOneReplyAndIgnoresASecondStart) {
  DeliveryQueue ui;
  TIcmpClient client(ui.Dispatcher());
  REQUIRE_ICMP(client);
  EventLog log;
  log.Attach(client);
  client.PingAsync("127.0.0.1", 2000);
  client.PingAsync("192.0.2.1", 777);  // ignored while the first runs...
  EXPECT_EQ(client.HostAddr(), "192.0.2.1");  // ...but its settings are kept
  EXPECT_EQ(client.Timeout(), 777u);
  ASSERT_TRUE(WaitUntil([&] { return ui.Size() == 1; }));
  EXPECT_EQ(log.Total(), 0) << "events fire on the owner's thread only";
  ui.RunAll();
  EXPECT_EQ(log.replies, 1);
  EXPECT_EQ(log.Total(), 1);
  EXPECT_EQ(client.Reply().Address, Loopback());
  EXPECT_FALSE(client.PingRunning());

  // Once delivered, the next start runs again.
  client.PingAsync("127.0.0.1", 2000);
  ASSERT_TRUE(WaitUntil([&] { return ui.Size() == 1; }));
  ui.RunAll();
  EXPECT_EQ(log.replies, 2);
}

TEST(IcmpClient, AsyncErrorReachesOnError) {
  DeliveryQueue ui;
  TIcmpClient client(ui.Dispatcher());
  REQUIRE_ICMP(client);
  EventLog log;
  log.Attach(client);
  client.PingAsync("not an address", 2000);
  ASSERT_TRUE(WaitUntil([&] { return ui.Size() == 1; }));
  ui.RunAll();
  EXPECT_EQ(log.errors, 1);
  EXPECT_EQ(log.Total(), 1);
}

TEST(IcmpClient, DestructionDuringAPingDeliversNothing) {
  DeliveryQueue ui;
  EventLog log;
  {
    TIcmpClient client(ui.Dispatcher());
    REQUIRE_ICMP(client);
    log.Attach(client);
    client.PingAsync("127.0.0.1", 2000);
  }  // destroyed while the ping runs or its delivery waits in the queue
  // The destruction joined the ping, whose delivery is queued by then.
  EXPECT_EQ(ui.Size(), 1u);
  ui.RunAll();
  EXPECT_EQ(log.Total(), 0);
}

TEST(IcmpClient, WithoutADispatcherEventsFireOnThePingThread) {
  TIcmpClient client;
  REQUIRE_ICMP(client);
  std::atomic<bool> replied{false};
  client.OnReply = [&](TIcmpClient& c) { replied = c.Reply().Status == kIcmpSuccess; };
  client.PingAsync("127.0.0.1", 2000);
  EXPECT_TRUE(WaitUntil([&] { return replied.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return !client.PingRunning(); }));
}

}  // namespace
}  // namespace halden
