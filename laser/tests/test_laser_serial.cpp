// The serial layer on real pseudo-terminals: reads that never leave their
// buffers, writes that outlive their wait, ports that vanish, the port list.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

#include "laser_test_support.h"
#include "serial_port.h"

using sensor_sim::Bytes;
using sensor_sim::MakeFrame;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// A bare pseudo-terminal whose master side the test drives by hand.
class RawPty {
 public:
  RawPty() {
    termios raw{};
    cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    path_ = name;
  }
  ~RawPty() { CloseMaster(); CloseSlave(); }
  const std::string& Path() const { return path_; }

  void Send(const Bytes& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // Waits until the port's side holds at least `count` unread bytes (the
  // terminal's input queue, the same through every descriptor); false
  // after ten seconds.
  bool WaitArrived(std::size_t count) const {
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int queued = 0;
      if (::ioctl(slave_, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= count) return true;
      if (steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  // Everything that arrives within `limit`, stopping early once `want` bytes are in.
  Bytes Receive(std::size_t want, milliseconds limit) {
    Bytes got;
    const auto deadline = steady_clock::now() + limit;
    unsigned char buffer[4096];
    while (got.size() < want && steady_clock::now() < deadline) {
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void CloseSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }
  // The test's own descriptor of the port's side; the terminal's settings
  // are the same through every descriptor.
  int Slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

class SerialLayer : public testing::Test {
 protected:
  RawPty pty;
  TSerialComClass sensor;
  MessageCapture messages;

  void SetUp() override {
    ASSERT_TRUE(sensor.openPort(pty.Path()));
    messages.Clear();
  }

  Bytes Pattern(std::size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
  }
};

TEST_F(SerialLayer, ComReadDoesNotWaitForData) {
  unsigned char buffer[16] = {};
  const auto start = steady_clock::now();
  EXPECT_FALSE(TSerialComClassProbe::ComRead(sensor, buffer, 16));
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  EXPECT_THAT(messages.Texts(), ElementsAre("串口状态错误！API: ComRead(), Check: !ComStat.cbInQue"));
}

TEST_F(SerialLayer, ComReadTakesWhatWasAskedAndPurgesTheRest) {
  pty.Send(Pattern(20));
  ASSERT_TRUE(pty.WaitArrived(20));
  unsigned char buffer[16] = {};
  EXPECT_TRUE(TSerialComClassProbe::ComRead(sensor, buffer, 16));
  EXPECT_TRUE(std::equal(buffer, buffer + 16, Pattern(16).begin()));
  EXPECT_FALSE(TSerialComClassProbe::ComRead(sensor, buffer, 16));  // the other 4 were discarded

  pty.Send(Pattern(4));
  ASSERT_TRUE(pty.WaitArrived(4));
  messages.Clear();
  EXPECT_FALSE(TSerialComClassProbe::ComRead(sensor, buffer, 0));
  EXPECT_THAT(messages.Texts(), ElementsAre("数据长度错误！API: ComRead(), Check: !dwBytesRead"));
}

// A request larger than the internal 1024-byte buffer, or larger than what
// arrived, writes only the bytes received and never past either buffer.
TEST_F(SerialLayer, ReadsNeverLeaveTheirBuffers) {
  const Bytes sent = Pattern(1100);
  pty.Send(sent);
  ASSERT_TRUE(pty.WaitArrived(sent.size()));
  std::vector<unsigned char> big(2000, 0xEE);
  TSerialComClassProbe::ComRead(sensor, big.data(), 2000);
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 1024, sent.begin()));
  EXPECT_TRUE(std::all_of(big.begin() + 1024, big.end(), [](unsigned char b) { return b == 0xEE; }));

  // An exchange whose caller expects 8 bytes while 16 arrive.
  unsigned char command[16];
  std::copy_n(MakeFrame(0x01, 0x00).begin(), 16, command);
  struct {
    unsigned char reply[8];
    unsigned char guard[8];
  } area;
  std::fill(std::begin(area.reply), std::end(area.reply), 0);
  std::fill(std::begin(area.guard), std::end(area.guard), 0xEE);
  const Bytes answer = MakeFrame(0x81, 0x00);
  std::thread peer([&] {
    pty.Receive(16, milliseconds(2000));
    pty.Send(answer);
  });
  EXPECT_TRUE(TSerialComClassProbe::ComWriteAndRead(sensor, command, area.reply, 16, 8));
  peer.join();
  EXPECT_TRUE(std::equal(area.reply, area.reply + 8, answer.begin()));
  EXPECT_TRUE(std::all_of(std::begin(area.guard), std::end(area.guard), [](unsigned char b) { return b == 0xEE; }));
}

TEST_F(SerialLayer, ComWriteTracesEveryByteToStandardOutput) {
  unsigned char data[] = {0x10, 0x01, 0xAB, 0x00};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(TSerialComClassProbe::ComWrite(sensor, data, 4));
  // Taken off the line before the next write's transmit purge.
  EXPECT_EQ(pty.Receive(4, milliseconds(2000)), Bytes(data, data + 4));
  EXPECT_TRUE(TSerialComClassProbe::ComWrite(sensor, data, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "com write: \n0x10 0x1 0xab 0x0 \ncom write: \n\n");
}

// The peer reads nothing, so the write cannot finish within its second. It
// counts as written, the caller's buffer is released, and every byte still
// reaches the peer once it reads.
TEST_F(SerialLayer, WriteStillPendingAfterItsWaitCarriesOn) {
  const Bytes image = Pattern(200'000);
  auto buffer = std::make_unique<std::vector<unsigned char>>(image);
  const auto start = steady_clock::now();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(TSerialComClassProbe::ComWrite(sensor, buffer->data(), static_cast<int>(buffer->size())));
  testing::internal::GetCapturedStdout();
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(10'000));
  std::fill(buffer->begin(), buffer->end(), 0xAA);
  buffer.reset();
  EXPECT_THAT(messages.Texts(), IsEmpty());
  EXPECT_EQ(pty.Receive(image.size(), milliseconds(20'000)), image);
}

// A transmit purge (as the next exchange does) drops what is still queued.
TEST_F(SerialLayer, TransmitPurgeDropsAPendingWrite) {
  auto image = Pattern(200'000);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(TSerialComClassProbe::ComWrite(sensor, image.data(), static_cast<int>(image.size())));
  unsigned char frame[4] = {1, 2, 3, 4};
  ASSERT_TRUE(TSerialComClassProbe::ComWrite(sensor, frame, 4));
  testing::internal::GetCapturedStdout();
  const Bytes got = pty.Receive(image.size(), milliseconds(1500));
  EXPECT_LT(got.size(), image.size());
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(Bytes(got.end() - 4, got.end()), Bytes(frame, frame + 4));
}

TEST_F(SerialLayer, VanishedPortFailsEveryCallWithAMessage) {
  pty.CloseMaster();
  pty.CloseSlave();
  const auto start = steady_clock::now();
  struct Case {
    std::function<bool()> call;
    const char* message;
  } cases[] = {
      {[&] { return sensor.resetDevice(); }, "向寻缝器写入数据失败！API: ComWriteAndRead(), Check: bWriteStat"},
      {[&] {
         unsigned char b[16] = {};
         return TSerialComClassProbe::ComRead(sensor, b, 16);
       },
       "串口状态错误！API: ComRead(), Check: !ComStat.cbInQue"},
      {[&] {
         unsigned char b[16] = {};
         testing::internal::CaptureStdout();
         const bool ok = TSerialComClassProbe::ComWrite(sensor, b, 16);
         testing::internal::GetCapturedStdout();
         return ok;
       },
       "向寻缝器写入数据失败！API: ComWrite(), Check: !bWriteStat"},
  };
  for (const auto& c : cases) {
    messages.Clear();
    EXPECT_FALSE(c.call());
    EXPECT_THAT(messages.Texts(), ElementsAre(c.message));
  }
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(sensor.closePort(), 1);
}

// The port goes away while a long write is still being fed to it.
TEST_F(SerialLayer, PortVanishingUnderAPendingWrite) {
  auto image = Pattern(200'000);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(TSerialComClassProbe::ComWrite(sensor, image.data(), static_cast<int>(image.size())));
  testing::internal::GetCapturedStdout();
  pty.CloseMaster();
  pty.CloseSlave();
  // The library has seen the hang-up.
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (sensor.isPortOn() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_FALSE(sensor.isPortOn());
  TDeviceSensorStatus status;
  EXPECT_FALSE(sensor.getDeviceSensorStatus(status));
  EXPECT_EQ(sensor.closePort(), 1);
}

// A terminal as a user's shell or an earlier program left it: line editing,
// echo, software flow control both ways, parity checks, 9600 baud.
termios CookedSettings(int fd) {
  termios tio{};
  ::tcgetattr(fd, &tio);
  tio.c_iflag |= IXON | IXOFF | IXANY | INPCK | ICRNL;
  tio.c_lflag |= ICANON | ECHO | ISIG;
  tio.c_oflag |= OPOST | ONLCR;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  return tio;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(SerialTerminalSettings, RawBinaryWhileOpenAndAsFoundAfterClosing) {
  RawPty pty;
  MessageCapture messages;
  const termios cooked = CookedSettings(pty.Slave());
  ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &cooked), 0);
  termios before{};
  ::tcgetattr(pty.Slave(), &before);

  TSerialComClass sensor;
  ASSERT_TRUE(sensor.openPort(pty.Path()));
  termios during{};
  ::tcgetattr(pty.Slave(), &during);
  EXPECT_EQ(during.c_iflag & (IXON | IXOFF | IXANY | INPCK | ICRNL | ISTRIP), 0u) << "input passes unchanged";
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(during.c_oflag & OPOST, 0u);
  EXPECT_EQ(during.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(cfgetispeed(&during), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B115200));

  EXPECT_EQ(sensor.closePort(), 1);
  termios after{};
  ::tcgetattr(pty.Slave(), &after);
  EXPECT_TRUE(SameSettings(after, before)) << "the terminal is left as it was found";
}

// With VMIN 0 an empty terminal reads 0 bytes; that is "nothing yet" for a
// timed read, and only a hang-up ends it early.
TEST(SerialPortRead, WaitsOnAnEmptyTerminalAndEndsAtAHangUp) {
  RawPty pty;
  vexo_detail::OpenFailure whyNot;
  const auto port = vexo_detail::SerialPort::Open(pty.Path(), whyNot);
  ASSERT_TRUE(port) << whyNot.text;
  ASSERT_TRUE(port->ApplyLineSettings());
  unsigned char buffer[4] = {};
  std::size_t got = 0;

  EXPECT_EQ(port->Read(buffer, 4, milliseconds(100), got), vexo_detail::ReadOutcome::kTimedOut);
  EXPECT_EQ(got, 0u);

  // The pauses are the case: bytes that come while the read waits, in two pieces.
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(100));
    pty.Send({1, 2});
    std::this_thread::sleep_for(milliseconds(100));
    pty.Send({3, 4});
  });
  EXPECT_EQ(port->Read(buffer, 4, milliseconds(5000), got), vexo_detail::ReadOutcome::kCompleted);
  late.join();
  EXPECT_EQ(got, 4u);
  EXPECT_THAT(buffer, ElementsAre(1, 2, 3, 4));

  pty.CloseMaster();
  const auto start = steady_clock::now();
  EXPECT_EQ(port->Read(buffer, 4, milliseconds(5000), got), vexo_detail::ReadOutcome::kFailed);
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  port->Close();
}

TEST(SerialPortList, ListsThePseudoTerminalsAfterTheHardwarePorts) {
  RawPty first;
  RawPty second;
  TSerialComClass sensor;
  std::vector<std::string> ports = {"stale"};
  EXPECT_TRUE(sensor.ENumPortNew(ports));
  const auto at = [&](const std::string& path) { return std::find(ports.begin(), ports.end(), path); };
  ASSERT_NE(at(first.Path()), ports.end());
  ASSERT_NE(at(second.Path()), ports.end());
  EXPECT_EQ(at("stale"), ports.end());
  const auto firstPts = std::find_if(ports.begin(), ports.end(), [](const std::string& p) { return p.rfind("/dev/pts/", 0) == 0; });
  // Stable names of adapters, where the system has any, come last.
  const auto firstById = std::find_if(firstPts, ports.end(), [](const std::string& p) { return p.rfind("/dev/serial/by-id/", 0) == 0; });
  EXPECT_TRUE(std::all_of(firstPts, firstById, [](const std::string& p) { return p.rfind("/dev/pts/", 0) == 0; }));
  EXPECT_TRUE(std::all_of(firstById, ports.end(), [](const std::string& p) { return p.rfind("/dev/serial/by-id/", 0) == 0; }));
  EXPECT_TRUE(std::all_of(ports.begin(), firstPts, [](const std::string& p) { return p.rfind("/dev/", 0) == 0; }));
}

// The list is read again when a name is not in it: an adapter plugged in
// after the first open (perhaps under a new name) opens without a restart.
TEST(SerialPortList, IsReadAgainForANameItDoesNotHold) {
  MessageCapture messages;
  TSerialComClass sensor;
  RawPty early;
  ASSERT_TRUE(sensor.openPort(early.Path()));
  EXPECT_TRUE(sensor.isDeviceInited());
  EXPECT_EQ(sensor.closePort(), 1);
  // Terminal numbers are reused as other programs close theirs; take a
  // terminal whose path the first enumeration did not see.
  const auto& known = TSerialComClassProbe::CurPortInfo(sensor);
  std::vector<std::unique_ptr<RawPty>> late;
  do {
    late.push_back(std::make_unique<RawPty>());
  } while (std::find(known.begin(), known.end(), late.back()->Path()) != known.end() && late.size() < 64);
  const std::string path = late.back()->Path();
  ASSERT_EQ(std::find(known.begin(), known.end(), path), known.end());
  messages.Clear();
  EXPECT_TRUE(sensor.openPort(path));
  EXPECT_THAT(messages.Texts(), ElementsAre("打开" + path + "成功！"));
  EXPECT_EQ(sensor.closePort(), 1);
}

TEST(SerialPortCopies, ACopySharesThePortAndFailsCleanlyOnceItIsClosed) {
  RawPty pty;
  MessageCapture messages;
  TSerialComClass sensor;
  ASSERT_TRUE(sensor.openPort(pty.Path()));
  TSerialComClass copy(sensor);
  EXPECT_TRUE(copy.isPortOn());
  EXPECT_EQ(sensor.closePort(), 1);
  messages.Clear();
  EXPECT_FALSE(copy.resetDevice());
  EXPECT_THAT(messages.Texts(), ElementsAre("向寻缝器写入数据失败！API: ComWriteAndRead(), Check: bWriteStat"));
  EXPECT_EQ(copy.closePort(), 1);
}

}  // namespace
