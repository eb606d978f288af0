/**
 * @file vexoLaserControl.h
 * @brief vexoLaserControl: drives a laser seam-tracking sensor over a serial port.
 *
 * TSerialComClass is the whole interface. A host uses the instance the
 * library creates when it is loaded (SerialCom()) or instances of its own.
 * Every operation returns a success flag (closePort() returns 1 or -1, -2,
 * -3) and reports every failure to the operator through
 * vexo::APPshowMessage() (GBK text, colour 1); nothing throws across this
 * interface.
 *
 * @par Port names
 * Port names are device paths on Linux (/dev/ttyUSB0, /dev/pts/3);
 * TSerialComClass::ENumPortNew() lists the hardware ports first, then the
 * pseudo-terminals, then the stable names under /dev/serial/by-id. Any link
 * to a listed port opens it too. On Windows they are the names the serial
 * drivers registered (COM7), in the registry's order, and compare without
 * regard to case, as Windows compares them (com7 opens COM7).
 *
 * @par How long calls block
 * Every command is one exchange: the frame goes out, the library waits
 * 100 ms and takes what has arrived (a read that has started may take up to
 * 2 s more). Exchanges on one port are served one at a time in the order the
 * threads asked, so a call first waits for the exchanges queued before it
 * (each at most about 3.1 s); instances on different ports never wait for
 * each other. Each public function says how long it blocks at least.
 *
 * @par Threads
 * - Every operation may be called on any thread, also several at once on
 *   one instance. Open and close one instance from one thread at a time.
 * - Each frame exchange and each raw transfer takes a turn on its port's
 *   line, so frames never interleave on a line. Turns are given first come,
 *   first served: a thread calling in a loop cannot keep the others out.
 * - A transfer (a file write by setDeviceInfo() or saveCaliDataToDeivce(), a
 *   firmware update until its image has gone out, closePort()) holds the
 *   line for its whole run, so no other thread's command comes between its
 *   steps. While any transfer is pending on the port, getDeviceSensorStatus()
 *   returns false at once with its "writing" message (while the port is
 *   being closed, with its "not open" message). This holds for every copy of
 *   the instance, since copies share the port.
 * - closePort() waits for the one exchange or transfer running on the port
 *   and for nothing else: operations still waiting for the port give up with
 *   false and a message. closePort() while another thread is inside any
 *   other operation is safe: that operation ends with false and a message.
 * - Messages reach vexo::APPshowMessage() on the calling thread once the
 *   operation has let its port's line go, in the order they were reported: a
 *   message handler may wait for other threads that call this library.
 * - A write the port has not taken within 1000 ms goes on in the background
 *   on a thread of the library (updateDevice() relies on this for a long
 *   image) until it is written, the next command purges it or the port is
 *   closed. The library starts no other threads.
 *
 * @par The write trace
 * Raw bytes written to the sensor (file blocks, firmware images) are traced
 * to standard output as "com write: ", a newline, the bytes in hexadecimal
 * and a newline. setTrace(false), or VEXO_TRACE=0 in the environment,
 * switches it off. The
 * calling thread writes the trace after the exchanges of its operation,
 * holding no lock, so a slowly read standard output slows only that call's
 * return and never another thread's exchange. A standard output that nobody
 * reads any more (a closed pipe) loses the trace and raises no SIGPIPE.
 *
 * @par Replies
 * Input left from an earlier exchange (a reply that came after its window)
 * is thrown away before each command is written. A reply must answer the
 * command sent (its code and sub-code; for a file read, the file asked for):
 * a reply to anything else is a failure with a message, never a result.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

/// @cond INTERNAL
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
/// @endcond

/**
 * @brief Why the last TSerialComClass::openPort() of an instance failed.
 *
 * The operator messages stay as they are ("当前不存在…串口" for every reason
 * the system gives); this tells a host the reason as well.
 */
enum class TPortOpenFailure : int {
  none = 0,              ///< The last open succeeded, or none was tried.
  notListed = 1,         ///< The name names something, but no serial port the system lists.
  missing = 2,           ///< No such port (not there, or unplugged), or no serial ports at all.
  permissionDenied = 3,  ///< The user may not use the port (Linux: not in its group, such as dialout).
  busy = 4,              ///< Another program (or another instance) holds the port.
  notSerialPort = 5,     ///< The name opens a file or device that is not a serial port.
  anotherPortOpen = 6,   ///< This instance already has another port open; close it first.
  other = 7,             ///< Any other refusal; getPortOpenFailureText() has the system's words.
};

/**
 * @brief The sensor's state as TSerialComClass::getDeviceSensorStatus() reads it.
 *
 * Temperature and humidity are the sensor's raw values, without scaling or unit.
 */
struct TDeviceSensorStatus {
  bool sensorStatus = false;     ///< True when the sensor reports itself ready.
  std::int32_t temperature = 0;  ///< Raw temperature (signed 16-bit on the wire).
  std::int32_t humidity = 0;     ///< Raw humidity (0 to 255).
  bool isDataValid = false;      ///< False when the sensor said its readings are not valid.
};

/**
 * @brief Receives an update's progress: bytes of the image sent so far, and
 *        all of them. unsigned long long, not size_t, so that the member's
 *        exported name is the same on Linux and Windows.
 */
using TUpdateProgress = std::function<void(unsigned long long sentBytes, unsigned long long totalBytes)>;

/**
 * @brief One sensor on one serial port.
 *
 * Copies share the open port, and with it what keeps file transfers whole:
 * a copy's status query keeps out of the original's file write as the
 * original's own would.
 */
class VEXO_LASER_API TSerialComClass {
 public:
  /// @brief An instance without a port. Blocks not at all.
  TSerialComClass();
  /// @brief A copy that shares the open port (and its transfer guards) with @p other.
  /// @param other the instance whose port and flags are taken over.
  TSerialComClass(const TSerialComClass& other);
  /**
   * @brief Sends nothing, so a laser switched on stays on: call closePort() first.
   *
   * The port itself is closed when the last copy that holds it goes.
   */
  ~TSerialComClass();
  /// @brief Makes this instance share @p other's port; the port held before is let go.
  /// @param other the instance whose port and flags are taken over.
  /// @return this instance.
  TSerialComClass& operator=(const TSerialComClass& other);

  /**
   * @brief Opens the serial port @p aPortName for the sensor (115200 baud, 8N1, raw).
   *
   * The first call of an instance reads the system's port list and blocks at
   * least 50 ms; a name not in the list makes the list be read again (another
   * 50 ms) before the name is refused, so an adapter plugged in (again) after
   * the first open, perhaps under a new name, opens without a restart.
   *
   * While a port is open: the same port again returns true at once; another
   * name is refused with a message and the open port stays in use
   * (getPortOpenFailure() then says TPortOpenFailure::anotherPortOpen). A
   * port that has hung up (isPortOn() false) is let go first, so the
   * adapter's new name opens without closePort().
   *
   * @param aPortName device path (Linux) or registered name such as COM7 (Windows).
   * @return true when the port is open; false with a message otherwise, and
   *         getPortOpenFailure() says why.
   */
  bool openPort(std::string aPortName);
  /**
   * @brief Switches a laser this instance switched on off and closes the port.
   *
   * Blocks at least 200 ms (the sensor's time to act on the last command),
   * plus one exchange when the laser is on. A file write or a firmware image
   * being sent on the port, from any thread or copy, ends first: closePort()
   * waits for it (a file write takes a few hundred milliseconds, an image
   * about its length / 11.5 ms at 115200 baud), so the sensor is never left
   * in the middle of a transfer and answers the next open. A running update
   * ends within 3 s: the image goes on for at most 3 s more, then the rest
   * is discarded and the update fails with a message; an update waiting for
   * the sensor's result waits for it at most 3 s more (so that it cannot land
   * in the next session) and reports it, or fails with that message.
   *
   * @return 1 success, -1 switching the laser off failed, -2 closing the port
   *         failed, -3 both.
   */
  int closePort();

  /**
   * @brief Opens @p aPortName (see openPort()) and switches the laser on with the duty values.
   * @param aPortName the sensor's port.
   * @param wordArg duty value, 16 bits sent high byte first.
   * @param byteArg duty value, its low byte is sent.
   * @return true when the port is open, the laser is on and the duty is set.
   *         Blocks at least two exchanges (200 ms), plus openPort()'s time.
   */
  bool openDeviceLaser(std::string aPortName, int wordArg, int byteArg);
  /// @brief Switches the laser off if this instance switched it on. One exchange (at least 100 ms).
  /// @return true when the laser is off (or was not on).
  bool closeDeviceLaser();
  /// @brief Switches the laser's output on or off. One exchange (at least 100 ms).
  /// @param enable true for on.
  /// @return true when the sensor answered this command.
  bool setPwmEnable(bool enable);
  /**
   * @brief Sets the laser's duty values; the laser must be on (openDeviceLaser()).
   * @param wordArg 16-bit value, sent high byte first.
   * @param byteArg its low byte is sent.
   * @return true when the sensor answered this command. One exchange (at least 100 ms).
   */
  bool setDutyCycle(int wordArg, int byteArg);
  /// @brief Switches the sensor's camera on or off. One exchange (at least 100 ms).
  /// @param on true for on.
  /// @return true when the sensor answered this command.
  bool setDeviceCameraStatus(bool on);
  /**
   * @brief Reads the sensor's readiness, temperature and humidity.
   *
   * One exchange (at least 100 ms). During a file write or while an update
   * image goes out on the same port (from another thread or a copy) it
   * returns false at once with its "writing" message; a query that started
   * just before waits until the write is done.
   *
   * @param[out] status filled on success; isDataValid also when the sensor
   *             says its readings are not valid.
   * @return true when the sensor answered with valid readings.
   */
  bool getDeviceSensorStatus(TDeviceSensorStatus& status);
  /// @brief Resets the sensor. One exchange (at least 100 ms).
  /// @return true when the sensor answered this command.
  bool resetDevice();
  /// @brief Whether this instance switched the laser on and has not switched it off. Does not block.
  /// @return true while the laser is on.
  bool isLaserOn();
  /**
   * @brief Whether the port is open and still there. Does not block.
   *
   * False once the port has hung up (an adapter unplugged): on Linux as
   * soon as the system reports the hangup, on Windows once the driver
   * refuses the port (at the latest after the first exchange that fails on it).
   *
   * @return true while the port is open and usable.
   */
  bool isPortOn();
  /// @brief Whether the port list has been read (by the first openPort()). Does not block.
  /// @return true once it has.
  bool isDeviceInited();
  /// @brief Whether loadCaliDataFromDeivce() has loaded a matrix since the instance was made. Does not block.
  /// @return true once one was loaded.
  bool isIntrinsicMatLoaded();
  /**
   * @brief Why the last openPort() failed; TPortOpenFailure::none after a success.
   *
   * The reason lives with the instance (and its copies) until the next
   * openPort() or closePort(). Does not block.
   *
   * @return the reason.
   */
  TPortOpenFailure getPortOpenFailure();
  /// @brief The system's own words for getPortOpenFailure().
  /// @return the text (for TPortOpenFailure::anotherPortOpen the name of the port open
  ///         instead); empty when there is nothing to tell.
  std::string getPortOpenFailureText();

  /**
   * @brief Lists the serial ports the system knows. Blocks at least 50 ms, so
   *        that an adapter just plugged in has a moment to appear.
   * @param[out] ports replaced by the port names (see the file's description).
   * @return always true.
   */
  bool ENumPortNew(std::vector<std::string>& ports);

  /**
   * @brief Stores the 4 x 3 calibration matrix (CV_64FC1) in the sensor's flash.
   *
   * A file write: announcement, 512-byte block and confirmation, at least
   * 200 ms. The matrix is copied before anything is sent; it may be changed
   * or freed once the call returns. Status queries on the port are refused
   * meanwhile (see getDeviceSensorStatus()).
   *
   * @param aCamLaser the matrix; any other size or type is refused.
   * @return true when the sensor confirmed the stored file.
   */
  bool saveCaliDataToDeivce(cv::Mat aCamLaser);
  /**
   * @brief Reads the calibration matrix, or the sensor's backup copy when the matrix cannot be read.
   *
   * One file read (at least 100 ms), two when the backup is read too. A
   * reply that carries another file (such as a late device information) is
   * refused with a message.
   *
   * @param[out] aCamLaser set to a 4 x 3 CV_64FC1 matrix that owns its data.
   * @return true when a matrix was loaded; isIntrinsicMatLoaded() is then true.
   */
  bool loadCaliDataFromDeivce(cv::Mat& aCamLaser);

  /**
   * @brief Stores the sensor's device information text.
   *
   * A file write like saveCaliDataToDeivce() (at least 200 ms). The text
   * travels in one 512-byte file block: at most 474 bytes; a longer text is
   * refused with a message before anything is sent.
   *
   * @param aDeviceInfo the text, stored byte for byte (no terminator).
   * @return true when the sensor confirmed the stored file.
   */
  bool setDeviceInfo(std::string aDeviceInfo);
  /**
   * @brief Reads the device information text (up to its first zero byte, at most 474 bytes).
   * @param[out] aDeviceInfo set on success, left alone on failure.
   * @return true on success. One file read (at least 100 ms).
   */
  bool getDeviceInfo(std::string& aDeviceInfo);
  /**
   * @brief Reads the program information text (up to its first zero byte, at most 474 bytes).
   * @param[out] aProgramInfo set on success, left alone on failure.
   * @return true on success. One file read (at least 100 ms).
   */
  bool getProgramInfo(std::string& aProgramInfo);
  /**
   * @brief Writes a firmware image to the sensor and reads its verdict.
   *
   * Blocks at least 10 s: the announcement (one exchange), the image (about
   * @p len / 11.5 ms at 115200 baud; the call waits until all of it has
   * gone out), then 10 s for the sensor to flash it before the result is
   * read (with setFastExchange() as soon as it is in). The whole update is
   * one transfer: status queries on the port are refused at once until the
   * result has been read, other commands wait for it. The image goes out in
   * pieces; a piece the port has not taken within about 2.8 s (a sensor that
   * stopped reading) fails the update with a message. An announcement
   * answered late is waited for 2 s more. The image is copied where the port needs it
   * after the call: @p data may be freed once the call returns. A null
   * @p data or a @p len of 0 or less is refused before anything is sent.
   *
   * @param data the image.
   * @param len its length in bytes, greater than 0.
   * @return true when the sensor reported success.
   */
  bool updateDevice(unsigned char* data, int len);
  /**
   * @brief updateDevice() that reports how much of the image has gone out.
   *
   * The same bytes go out in the same order; @p progress is called on the
   * calling thread after each piece of the image (4096 bytes) has been
   * handed to the port, as progress(sentBytes, totalBytes), the last time
   * with sentBytes == totalBytes. It runs while the update holds the port:
   * it must not wait for another thread's call on this port (status queries
   * from it are refused at once).
   *
   * @param data the image.
   * @param len its length in bytes, greater than 0.
   * @param progress called after each piece; may be empty.
   * @return true when the sensor reported success.
   */
  bool updateDevice(unsigned char* data, int len, const TUpdateProgress& progress);

  /**
   * @brief Ends each exchange as soon as a whole reply is in (off by default).
   *
   * Off, every exchange waits the full 100 ms before it reads the reply, as
   * it always has. On, the exchange reads the reply as soon as as many bytes
   * as a whole reply has are in (a status query then takes about the 2.8 ms
   * that 32 bytes take at 115200 baud), with the same upper limits; a reply
   * is checked in full either way. The update's result is also read as soon
   * as it is in. Copies made afterwards take the setting over. Does not block.
   *
   * @param on true for the fast exchange.
   */
  void setFastExchange(bool on);
  /// @brief Whether setFastExchange() is on. Does not block.
  /// @return true when on.
  bool isFastExchange();
  /**
   * @brief Switches the write trace on standard output on or off.
   *
   * On by default, unless the environment variable VEXO_TRACE is 0 when the
   * instance is made. Does not block.
   *
   * @param on false for no trace.
   */
  void setTrace(bool on);

 private:
  friend struct vexo_detail::Access;

  // Serial port layer. ComWrite and ComRead take a turn on the port's line
  // for their whole run. ComWrite hands all bytes to the port and waits at most 1000 ms;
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
  // No longer used: the status gate and the transfer guard belong to the
  // port that copies share (vexo_detail::PortSession). Kept so that the
  // class keeps its size and layout for hosts built against earlier headers.
  std::atomic<bool> enableGetDeviceStatus{true};
  std::mutex fileTransferGuard;
};

/// @brief The library's own instance, created when the library is loaded.
/// @return the same address on every call.
VEXO_LASER_API TSerialComClass* SerialCom();
/// @brief Kept for hosts that look it up.
/// @return always a null pointer.
VEXO_LASER_API TSerialComClass* SerialComClass();
