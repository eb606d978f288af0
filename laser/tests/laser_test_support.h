// Shared pieces of the sensor library's tests: access to the private layers,
// a capture of operator messages, and a simulated sensor with a fresh
// library instance that knows its port.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sensor_sim.h"
#include "serial_port.h"
#include "timing.h"
#include "transfer.h"
#include "vexoFunctions.h"
#include "vexoLaserControlInternal.h"

// Reaches the private members that the tests exercise directly; the class's
// friend, which the library itself leaves undefined.
struct vexo_detail::Access {
  static bool ComRead(TSerialComClass& c, unsigned char* buffer, int length) { return c.ComRead(buffer, length); }
  static bool ComWrite(TSerialComClass& c, unsigned char* data, int length) { return c.ComWrite(data, length); }
  static bool ComWriteAndRead(TSerialComClass& c, unsigned char* command, unsigned char* reply, int writeLength,
                              int readLength) {
    return c.ComWriteAndRead(command, reply, writeLength, readLength);
  }
  static bool calcCmdCRC(TSerialComClass& c, unsigned char* frame) { return c.calcCmdCRC(frame); }
  static bool calcReadDataVaild(TSerialComClass& c, unsigned char* frame) { return c.calcReadDataVaild(frame); }
  static int getLow4(TSerialComClass& c, unsigned char b) { return c.getLow4(b); }
  static int getHeight4(TSerialComClass& c, unsigned char b) { return c.getHeight4(b); }
  static void Float2Byte(TSerialComClass& c, unsigned char* out, float v) { c.Float2Byte(out, v); }
  static float Byte2Float(TSerialComClass& c, unsigned char* in) { return c.Byte2Float(in); }
  static std::string byteToHexStr(TSerialComClass& c, unsigned char* data, int n) { return c.byteToHexStr(data, n); }
  static bool isExistPort(TSerialComClass& c, const std::string& name) { return c.isExistPort(name); }
  static bool Close_Com(TSerialComClass& c) { return c.Close_Com(); }
  static const std::vector<std::string>& CurPortInfo(TSerialComClass& c) { return c.CurPortInfo; }
  // The port session the instance uses now (null without a port).
  static std::shared_ptr<vexo_detail::PortSession> Session(TSerialComClass& c) { return c.hCom.Get(); }
  // The gate counts transfers: closing it by hand counts one more, opening
  // it by hand one less (as if a query had passed just before a transfer).
  static void SetStatusGate(TSerialComClass& c, bool open) {
    if (const auto session = c.hCom.Get()) session->transfersPending += open ? -1 : 1;
  }
  static bool StatusGateOpen(TSerialComClass& c) {
    const auto session = c.hCom.Get();
    return !session || !session->TransferPending();
  }
  // File transfer, matrix conversion, digest.
  static bool writeFile2Device(TSerialComClass& c, const std::string& type, unsigned char* data, int length) {
    return c.writeFile2Device(type, data, length);
  }
  static bool readFileFromDevice(TSerialComClass& c, const std::string& type, unsigned char* data, int& length) {
    return c.readFileFromDevice(type, data, length);
  }
  static bool mat2Bytes(TSerialComClass& c, cv::Mat m, unsigned char* out, int length) {
    return c.mat2Bytes(m, out, length);
  }
  static bool bytes2Mat(TSerialComClass& c, cv::Mat& m, unsigned char* data, int rows, int cols) {
    return c.bytes2Mat(m, data, rows, cols);
  }
  static void calcDataMD5(TSerialComClass& c, unsigned char* data, int length, unsigned char* digest) {
    c.calcDataMD5(data, length, digest);
  }
};
using TSerialComClassProbe = vexo_detail::Access;

// What a damaged reply frame is refused with.
inline constexpr const char* kCrcMessage =
    "收到的控制命令数据帧校验码错误！API: calcReadDataVaild, Check: readData[12]== (BYTE)(crc >> 8) && "
    "readData[13] == (BYTE)(crc)";
inline constexpr const char* kMarksMessage =
    "收到的控制命令数据帧起止标志错误！API: ComWriteAndRead(), Check: readData[0..1] != 10 01 || readData[14..15] "
    "!= 10 02";

// Collects every message sent to the support library while it lives.
class MessageCapture {
 public:
  struct Message {
    std::string gbk;
    int color;
  };

  MessageCapture() {
    vexo::APPsetMessageHandler([this](const std::string& text, int color) {
      std::lock_guard lock(mutex_);
      messages_.push_back({text, color});
    });
  }
  ~MessageCapture() { vexo::APPsetMessageHandler(nullptr); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  std::vector<Message> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // The texts as UTF-8, decoded here independently of the library.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& m : Messages()) texts.push_back(GbkToUtf8(m.gbk));
    return texts;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

  static std::string GbkToUtf8(const std::string& gbk) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    std::string out(gbk.size() * 3 + 4, '\0');
    char* in = const_cast<char*>(gbk.data());
    size_t inLeft = gbk.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    const size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<not GBK>";
    out.resize(out.size() - dstLeft);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// A simulated sensor and a library instance created after it, so that the
// instance's one-time port enumeration sees the simulator's port.
struct SimulatedSensor {
  explicit SimulatedSensor(sensor_sim::Behaviour behaviour = {})
      : sim(std::make_unique<sensor_sim::SensorSimulator>(behaviour)), path(sim->DevicePath()) {}

  std::vector<sensor_sim::Bytes> Frames() {
    return sim->With([](sensor_sim::SensorProtocol& p) { return p.receivedFrames; });
  }
  std::size_t BytesReceived() {
    return sim->With([](sensor_sim::SensorProtocol& p) { return p.receivedBytes.size(); });
  }
  // Bytes written to the port so far, late answers included.
  std::uint64_t BytesSent() {
    return sim->With([](sensor_sim::SensorProtocol& p) { return p.bytesSentTotal; });
  }
  void Script(std::vector<sensor_sim::Bytes> replies) {
    sim->With([&](sensor_sim::SensorProtocol& p) {
      for (auto& r : replies) p.scriptedReplies.push_back(std::move(r));
    });
  }
  sensor_sim::SensorState State() {
    return sim->With([](sensor_sim::SensorProtocol& p) { return p.state; });
  }
  // Every byte the sensor received: frames, file blocks and images.
  sensor_sim::Bytes Received() {
    return sim->With([](sensor_sim::SensorProtocol& p) { return p.receivedBytes; });
  }
  // One of the sensor's flash files as it stands (empty when missing).
  sensor_sim::Bytes File(const std::string& type) {
    return sim->With([&](sensor_sim::SensorProtocol& p) { return p.files[type]; });
  }
  // Changes the sensor's files or behaviour under its lock.
  template <typename F>
  void Change(F&& change) {
    sim->With([&](sensor_sim::SensorProtocol& p) { change(p); });
  }

  std::unique_ptr<sensor_sim::SensorSimulator> sim;
  std::string path;
  TSerialComClass sensor;
};

// A library instance on a fresh simulated sensor, with the operator messages
// captured. OpenPort() opens the sensor's port and forgets its messages.
class SensorOnSimulator : public testing::Test {
 protected:
  SimulatedSensor device;
  TSerialComClass& sensor = device.sensor;
  MessageCapture messages;

  void OpenPort() {
    ASSERT_TRUE(sensor.openPort(device.path));
    messages.Clear();
  }
};
