// vexoLaserControl: drives a laser seam-tracking sensor over a serial port.
//
// TSerialComClass is the whole interface. A host uses the instance the
// library creates when it is loaded (SerialCom()) or instances of its own.
// Every operation returns a success flag (closePort returns 1 or -1, -2, -3)
// and reports failures to the operator through vexo::APPshowMessage; nothing
// throws across this interface.
//
// Port names are device paths on Linux (/dev/ttyUSB0, /dev/pts/3); ENumPortNew
// lists the hardware ports first, then the pseudo-terminals, then the stable
// names under /dev/serial/by-id. Any link to a listed port opens it too. On
// Windows they are the names the serial drivers registered (COM7), in the
// registry's order, and compare exactly.
//
// Threads
// - Every operation may be called on any thread, also several at once on one
//   instance. Open and close one instance from one thread at a time.
// - Exchanges are serialised per process: each frame exchange and each raw
//   transfer holds one lock shared by all instances, so frames never
//   interleave on a line; a call may wait up to about 3.1 s for another's
//   exchange. A whole operation is not locked.
// - A file write (setDeviceInfo, saveCaliDataToDeivce) keeps status queries
//   of its instance out for its whole run: getDeviceSensorStatus meanwhile
//   returns false with its "writing" message. Other commands sent from
//   another thread during a write or a firmware update still come between
//   its steps; a host keeps those apart itself.
// - closePort while another thread is inside an operation is safe: that
//   operation ends with false and a message.
// - Messages reach vexo::APPshowMessage on the calling thread, some while the
//   process-wide lock is held: a message handler must return without calling
//   back into this library.
// - A write the port has not taken within 1000 ms goes on in the background
//   on a thread of the library (updateDevice relies on this for a long
//   image) until it is written, the next command purges it or the port is
//   closed. The library starts no other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#if defined(_WIN32)
// Hosts import from vexoLaserControl.dll; the library's own build exports,
// and code that links its objects directly (its tests) does neither.
#if defined(VEXO_LASER_BUILD)
#define VEXO_LASER_API __declspec(dllexport)
#elif defined(VEXO_LASER_STATIC)
#define VEXO_LASER_API
#else
#define VEXO_LASER_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VEXO_LASER_API __attribute__((visibility("default")))
#else
#define VEXO_LASER_API
#endif

// Inner workings that the class's layout needs; nothing a host calls.
namespace vexo_detail {
struct PortSession;
struct Access;

// The port of one instance. Opening and closing publish and clear it under
// the slot's lock; every transfer takes its own reference and keeps the port
// alive for its whole run, however the port is closed or replaced meanwhile.
// Copies of a slot hold the same port.
class PortSlot {
 public:
  PortSlot() = default;
  PortSlot(const PortSlot& other) : port_(other.Get()) {}
  PortSlot& operator=(const PortSlot& other) {
    if (this != &other) Set(other.Get());
    return *this;
  }
  ~PortSlot() = default;

  std::shared_ptr<PortSession> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
  }
  // The port previously held is released after the lock.
  void Set(std::shared_ptr<PortSession> port) {
    std::lock_guard<std::mutex> lock(mutex_);
    port_.swap(port);
  }
  // Clears the slot if it still holds `port`.
  void ClearIf(const std::shared_ptr<PortSession>& port) {
    std::shared_ptr<PortSession> released;
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_ == port) port_.swap(released);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PortSession> port_;
};
}  // namespace vexo_detail

// Why the last openPort failed (getPortOpenFailure).
enum class TPortOpenFailure : int {
  none = 0,
  notListed = 1,
  missing = 2,
  permissionDenied = 3,
  busy = 4,
  notSerialPort = 5,
  anotherPortOpen = 6,
  other = 7,
};

// Filled by getDeviceSensorStatus. Temperature and humidity are the sensor's
// raw values, without scaling or unit.
struct TDeviceSensorStatus {
  bool sensorStatus = false;
  std::int32_t temperature = 0;
  std::int32_t humidity = 0;
  bool isDataValid = false;
};

class VEXO_LASER_API TSerialComClass {
 public:
  TSerialComClass();
  // Copies share the open port.
  TSerialComClass(const TSerialComClass& other);
  // Sends nothing, so a laser switched on stays on: call closePort first.
  // The port itself is closed when the last copy that holds it goes.
  ~TSerialComClass();
  TSerialComClass& operator=(const TSerialComClass& other);

  // Opening and closing. closePort: 1 success, -1 switching the laser off
  // failed, -2 closing the port failed, -3 both.
  bool openPort(std::string aPortName);
  int closePort();

  // Laser, camera, status, reset.
  bool openDeviceLaser(std::string aPortName, int wordArg, int byteArg);
  bool closeDeviceLaser();
  bool setPwmEnable(bool enable);
  bool setDutyCycle(int wordArg, int byteArg);
  bool setDeviceCameraStatus(bool on);
  bool getDeviceSensorStatus(TDeviceSensorStatus& status);
  bool resetDevice();
  bool isLaserOn();
  bool isPortOn();
  bool isDeviceInited();
  bool isIntrinsicMatLoaded();
  TPortOpenFailure getPortOpenFailure();
  std::string getPortOpenFailureText();

  // Always true; fills ports with the device paths of the serial ports.
  bool ENumPortNew(std::vector<std::string>& ports);

  // Calibration matrix (4 x 3, CV_64FC1) in the sensor's flash.
  bool saveCaliDataToDeivce(cv::Mat aCamLaser);
  bool loadCaliDataFromDeivce(cv::Mat& aCamLaser);

  // Device and program information, firmware update.
  bool setDeviceInfo(std::string aDeviceInfo);
  bool getDeviceInfo(std::string& aDeviceInfo);
  bool getProgramInfo(std::string& aProgramInfo);
  bool updateDevice(unsigned char* data, int len);

 private:
  friend struct vexo_detail::Access;

  // Serial port layer. ComWrite and ComRead hold G_serialComMutex for their
  // whole run. ComWrite hands all bytes to the port and waits at most 1000 ms;
  // bytes not yet taken by then stay queued and keep going out (the caller's
  // buffer is not used after the call). ComRead does not wait for data: it
  // reads what is already waiting, at most min(length, 1024) bytes.
  bool Open_Com(std::string aPortName);
  bool GetCom();
  bool Config_Com();
  bool OpenPort(std::string aPortName);
  bool Close_Com();
  bool ComRead(unsigned char* buffer, int length);
  bool ComWrite(unsigned char* data, int length);
  bool isExistPort(std::string aPortName);
  int initPara();

  // Command frames. ComWriteAndRead writes writeLength bytes, pauses 100 ms,
  // reads what has arrived (at most readLength, at most 1024) and is true
  // when the reply echoes the command's code (low nibble) and sub-code.
  bool ComWriteAndRead(unsigned char* command, unsigned char* reply, int writeLength, int readLength);
  bool calcCmdCRC(unsigned char* frame);
  bool calcReadDataVaild(unsigned char* readData);
  void showErrorCode(unsigned char flag, unsigned char code);
  int getHeight4(unsigned char b);
  int getLow4(unsigned char b);
  void Float2Byte(unsigned char* out, float value);
  float Byte2Float(unsigned char* in);
  std::string byteToHexStr(unsigned char* const data, int length);

  // File transfer.
  bool writeFile2Device(std::string aFileType, unsigned char* data, int aExtralInfoLen);
  bool readFileFromDevice(std::string aFileType, unsigned char* data, int& aDataLen);
  bool calcFileHeadCRC(unsigned char* aFileData);
  bool calcExtralInfoCRC(unsigned char* aFileData);
  bool checkExtralInfoCRC(unsigned char* aFileData);
  void calcDataMD5(unsigned char* data, int length, unsigned char* digest);

  // Calibration matrix conversion and storage.
  bool mat2Bytes(cv::Mat aMatData, unsigned char* matArr, int len);
  bool bytes2Mat(cv::Mat& aMat, unsigned char* data, int rows, int cols);
  bool getCaliDataFromDevice(unsigned char* matArr, int& readDataLen);
  bool setCaliData2Device(unsigned char* matArr, int matSize);

  // Flags are atomic: operations read them on any thread.
  std::atomic<bool> intrinsicMatLoaded{false};
  std::atomic<bool> isPortOpended{false};
  std::atomic<bool> isLaserOpended{false};
  std::atomic<bool> deviceInited{false};
  std::vector<std::string> CurPortInfo;
  // Empty while no port is open. Shared by copies; once closed through one
  // of them, the others fail on it instead of touching a reused descriptor.
  vexo_detail::PortSlot hCom;
  // Cleared while a file is being written; read by status queries that may
  // run on another thread.
  std::atomic<bool> enableGetDeviceStatus{true};
  // Held by a file write for its whole run and by a status query for its
  // exchange, so that a query never lands between the write announcement
  // and the file block. Each instance has its own; copies do not share it.
  std::mutex fileTransferGuard;
};

// The library's own instance; the same address on every call.
VEXO_LASER_API TSerialComClass* SerialCom();
// Always a null pointer.
VEXO_LASER_API TSerialComClass* SerialComClass();
