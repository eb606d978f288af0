// The C interface over TSerialComClass. Each function checks its arguments,
// runs the C++ operation with the handle's message observer installed for
// the calling thread, and turns the result into a code. No exception leaves
// a function.
#include "vexoLaserControl_c.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.h"
#include "vexoLaserControl.h"

struct vexo_sensor {
  TSerialComClass control;
  // Guards the fields below; never held while the library reports.
  mutable std::mutex mutex;
  std::string lastMessages;
  vexo_message_callback callback = nullptr;
  void* userData = nullptr;
};

namespace {

using vexo_detail::ReportFailure;

// Messages of the latest call with a null handle, per thread: there is no
// handle to keep them.
thread_local std::string nullHandleMessages;

constexpr std::size_t kMatrixRows = 4;
constexpr std::size_t kMatrixCols = 3;
static_assert(kMatrixRows * kMatrixCols == VEXO_MATRIX_ELEMENTS);

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The library's texts are UTF-8, but a port name or a device text in a
// message may carry any bytes; each byte that does not belong to a valid
// sequence becomes '?', so the caller always gets valid UTF-8.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = vexo_detail::Utf8SequenceLength(lead);
    bool valid = lead < 0x80 || (length > 1 && i + length <= text.size());
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = IsContinuation(static_cast<unsigned char>(text[i + k]));
    if (valid && length == 3) {
      // No overlong forms, no surrogates.
      const auto second = static_cast<unsigned char>(text[i + 1]);
      valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second >= 0xA0);
    } else if (valid && length == 4) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      valid = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second >= 0x90);
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

// Collects the messages of one call on the calling thread, passes each to the
// handle's callback as it comes, and leaves them on the handle (or, for a
// null handle, on the thread) when the call ends.
class CallMessages final : public vexo_detail::MessageObserver {
 public:
  CallMessages(vexo_sensor* sensor, bool keepEmpty) : sensor_(sensor), keepEmpty_(keepEmpty), scope_(*this) {
    if (sensor_) {
      std::lock_guard lock(sensor_->mutex);
      callback_ = sensor_->callback;
      userData_ = sensor_->userData;
    }
  }

  // Swapping allocates nothing, so leaving the messages cannot throw.
  ~CallMessages() {
    if (messages_.empty() && !keepEmpty_) return;
    if (sensor_) {
      std::lock_guard lock(sensor_->mutex);
      sensor_->lastMessages.swap(messages_);
    } else {
      nullHandleMessages.swap(messages_);
    }
  }

  CallMessages(const CallMessages&) = delete;
  CallMessages& operator=(const CallMessages&) = delete;

  // Runs inside the C++ operation, which expects reporting not to throw:
  // a message that memory cannot hold, or a host callback that throws, is
  // dropped rather than cutting the operation short.
  // With a callback set, the host decides what becomes of a message: it
  // does not go on to the support library's printer as well.
  bool Observe(std::string_view utf8, int color) noexcept override {
    try {
      std::string text = ValidUtf8(utf8);
      if (callback_) callback_(userData_, text.c_str(), color);
      if (!messages_.empty()) messages_.push_back('\n');
      messages_ += text;
    } catch (...) {
    }
    return callback_ != nullptr;
  }

 private:
  vexo_sensor* sensor_;
  bool keepEmpty_;
  vexo_message_callback callback_ = nullptr;
  void* userData_ = nullptr;
  std::string messages_;
  vexo_detail::ScopedMessageObserver scope_;
};

std::string Failure(std::string_view reason, std::string_view api, std::string_view check) {
  std::string text(reason);
  text += "！API: ";
  text += api;
  text += ", Check: ";
  text += check;
  return text;
}

int Refuse(int code, std::string_view reason, std::string_view api, std::string_view check) {
  ReportFailure(Failure(reason, api, check));
  return code;
}

int InvalidArgument(std::string_view api, std::string_view check) {
  return Refuse(VEXO_E_ARGUMENT, "参数无效", api, check);
}

int Result(bool ok) { return ok ? VEXO_OK : VEXO_E_FAILED; }

// Runs one call: `body` gets the handle's C++ instance and returns a code.
// Calls that only look at the handle (keepEmpty false) leave the handle's
// messages alone unless they report one.
template <typename Body>
int Run(vexo_sensor* sensor, const char* api, bool keepEmpty, Body body) noexcept {
  try {
    CallMessages messages(sensor, keepEmpty);
    if (!sensor) return Refuse(VEXO_E_NULL_HANDLE, "句柄为空", api, "sensor == NULL");
    try {
      return body(sensor->control);
    } catch (const std::bad_alloc&) {
      return Refuse(VEXO_E_NO_MEMORY, "内存不足", api, "std::bad_alloc");
    } catch (const std::exception& error) {
      return Refuse(VEXO_E_INTERNAL, "内部错误", api, error.what());
    } catch (...) {
      return Refuse(VEXO_E_INTERNAL, "内部错误", api, "unknown exception");
    }
  } catch (const std::bad_alloc&) {
    return VEXO_E_NO_MEMORY;
  } catch (...) {
    return VEXO_E_INTERNAL;
  }
}

// Copies `data` (with its zero bytes) to the caller's buffer, or says how
// large it must be.
int CopyOut(const std::string& data, char* buffer, std::size_t size, std::size_t* length, const char* api) {
  if (length) *length = data.size();
  if (data.size() > size) return Refuse(VEXO_E_BUFFER_TOO_SMALL, "缓冲区太小", api, "size < length");
  std::memcpy(buffer, data.data(), data.size());
  return VEXO_OK;
}

// A text as the caller's zero-terminated string.
int CopyText(const std::string& text, char* buffer, std::size_t size, std::size_t* length, const char* api) {
  std::string data(text.c_str());  // up to its first zero byte
  data.push_back('\0');
  return CopyOut(data, buffer, size, length, api);
}

bool DutyInRange(int wordArg, int byteArg) {
  return wordArg >= 0 && wordArg <= 0xFFFF && byteArg >= 0 && byteArg <= 0xFF;
}

// The update of both C functions, named in messages as `api`.
int UpdateImage(vexo_sensor* sensor, const char* api, const unsigned char* image, std::size_t size,
                vexo_progress_callback progress, void* context) {
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!image) return InvalidArgument(api, "image == NULL");
    if (size > static_cast<std::size_t>(INT_MAX)) return InvalidArgument(api, "size > INT_MAX");
    TUpdateProgress report;
    if (progress) report = [progress, context](unsigned long long sent, unsigned long long total) {
      progress(static_cast<std::size_t>(sent), static_cast<std::size_t>(total), context);
    };
    // The C++ operation takes a non-const pointer but only reads the image.
    return Result(control.updateDevice(const_cast<unsigned char*>(image), static_cast<int>(size), report));
  });
}

}  // namespace

extern "C" {

const char* vexo_result_name(int result) {
  switch (result) {
    case VEXO_OK:
      return "VEXO_OK";
    case VEXO_E_FAILED:
      return "VEXO_E_FAILED";
    case VEXO_E_NULL_HANDLE:
      return "VEXO_E_NULL_HANDLE";
    case VEXO_E_ARGUMENT:
      return "VEXO_E_ARGUMENT";
    case VEXO_E_BUFFER_TOO_SMALL:
      return "VEXO_E_BUFFER_TOO_SMALL";
    case VEXO_E_NO_MEMORY:
      return "VEXO_E_NO_MEMORY";
    case VEXO_E_INTERNAL:
      return "VEXO_E_INTERNAL";
    case VEXO_E_LASER_OFF:
      return "VEXO_E_LASER_OFF";
    case VEXO_E_PORT_CLOSE:
      return "VEXO_E_PORT_CLOSE";
    case VEXO_E_LASER_OFF_AND_PORT_CLOSE:
      return "VEXO_E_LASER_OFF_AND_PORT_CLOSE";
    default:
      return "unknown result";
  }
}

vexo_sensor* vexo_sensor_create(void) {
  try {
    return new vexo_sensor;
  } catch (...) {
    return nullptr;
  }
}

void vexo_sensor_destroy(vexo_sensor* sensor) { delete sensor; }

size_t vexo_sensor_message(const vexo_sensor* sensor, char* buffer, size_t size) {
  std::unique_lock<std::mutex> lock;
  const std::string* text = &nullHandleMessages;
  if (sensor) {
    lock = std::unique_lock(sensor->mutex);
    text = &sensor->lastMessages;
  }
  if (buffer && size > 0) {
    const std::size_t copied = std::min(text->size(), size - 1);
    std::memcpy(buffer, text->data(), copied);
    buffer[copied] = '\0';
  }
  return text->size();
}

int vexo_sensor_set_message_callback(vexo_sensor* sensor, vexo_message_callback callback, void* user_data) {
  return Run(sensor, "vexo_sensor_set_message_callback", false, [&](TSerialComClass&) {
    std::lock_guard lock(sensor->mutex);
    sensor->callback = callback;
    sensor->userData = user_data;
    return VEXO_OK;
  });
}

int vexo_sensor_ports(vexo_sensor* sensor, char* buffer, size_t size, size_t* length) {
  const char* api = "vexo_sensor_ports";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!buffer && size > 0) return InvalidArgument(api, "buffer == NULL && size > 0");
    std::vector<std::string> ports;
    control.ENumPortNew(ports);
    std::string list;
    for (const auto& port : ports) {
      list += port;
      list.push_back('\0');
    }
    list.push_back('\0');
    return CopyOut(list, buffer, size, length, api);
  });
}

int vexo_sensor_open(vexo_sensor* sensor, const char* port) {
  const char* api = "vexo_sensor_open";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!port) return InvalidArgument(api, "port == NULL");
    return Result(control.openPort(port));
  });
}

int vexo_sensor_open_failure(vexo_sensor* sensor) {
  return Run(sensor, "vexo_sensor_open_failure", false,
             [&](TSerialComClass& control) { return static_cast<int>(control.getPortOpenFailure()); });
}

int vexo_sensor_close(vexo_sensor* sensor) {
  return Run(sensor, "vexo_sensor_close", true, [&](TSerialComClass& control) {
    switch (control.closePort()) {
      case 1:
        return static_cast<int>(VEXO_OK);
      case -1:
        return static_cast<int>(VEXO_E_LASER_OFF);
      case -2:
        return static_cast<int>(VEXO_E_PORT_CLOSE);
      default:
        return static_cast<int>(VEXO_E_LASER_OFF_AND_PORT_CLOSE);
    }
  });
}

int vexo_sensor_is_open(vexo_sensor* sensor) {
  return Run(sensor, "vexo_sensor_is_open", false,
             [](TSerialComClass& control) { return control.isPortOn() ? 1 : 0; });
}

int vexo_sensor_is_laser_on(vexo_sensor* sensor) {
  return Run(sensor, "vexo_sensor_is_laser_on", false,
             [](TSerialComClass& control) { return control.isLaserOn() ? 1 : 0; });
}

int vexo_sensor_laser_on(vexo_sensor* sensor, const char* port, int word_arg, int byte_arg) {
  const char* api = "vexo_sensor_laser_on";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!port) return InvalidArgument(api, "port == NULL");
    if (!DutyInRange(word_arg, byte_arg))
      return InvalidArgument(api, "word_arg not in 0..65535 || byte_arg not in 0..255");
    return Result(control.openDeviceLaser(port, word_arg, byte_arg));
  });
}

int vexo_sensor_laser_off(vexo_sensor* sensor) {
  return Run(sensor, "vexo_sensor_laser_off", true,
             [](TSerialComClass& control) { return Result(control.closeDeviceLaser()); });
}

int vexo_sensor_set_duty(vexo_sensor* sensor, int word_arg, int byte_arg) {
  const char* api = "vexo_sensor_set_duty";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!DutyInRange(word_arg, byte_arg))
      return InvalidArgument(api, "word_arg not in 0..65535 || byte_arg not in 0..255");
    return Result(control.setDutyCycle(word_arg, byte_arg));
  });
}

int vexo_sensor_set_camera(vexo_sensor* sensor, int on) {
  return Run(sensor, "vexo_sensor_set_camera", true,
             [&](TSerialComClass& control) { return Result(control.setDeviceCameraStatus(on != 0)); });
}

int vexo_sensor_status(vexo_sensor* sensor, vexo_status* status) {
  const char* api = "vexo_sensor_status";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!status) return InvalidArgument(api, "status == NULL");
    TDeviceSensorStatus read;
    const bool ok = control.getDeviceSensorStatus(read);
    status->sensor_status = read.sensorStatus ? 1 : 0;
    status->temperature = read.temperature;
    status->humidity = read.humidity;
    status->data_valid = ok && read.isDataValid ? 1 : 0;
    return Result(ok);
  });
}

int vexo_sensor_reset(vexo_sensor* sensor) {
  return Run(sensor, "vexo_sensor_reset", true,
             [](TSerialComClass& control) { return Result(control.resetDevice()); });
}

int vexo_sensor_device_info(vexo_sensor* sensor, char* buffer, size_t size, size_t* length) {
  const char* api = "vexo_sensor_device_info";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!buffer) return InvalidArgument(api, "buffer == NULL");
    std::string text;
    if (!control.getDeviceInfo(text)) return static_cast<int>(VEXO_E_FAILED);
    return CopyText(text, buffer, size, length, api);
  });
}

int vexo_sensor_set_device_info(vexo_sensor* sensor, const char* text) {
  const char* api = "vexo_sensor_set_device_info";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!text) return InvalidArgument(api, "text == NULL");
    return Result(control.setDeviceInfo(text));
  });
}

int vexo_sensor_program_info(vexo_sensor* sensor, char* buffer, size_t size, size_t* length) {
  const char* api = "vexo_sensor_program_info";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!buffer) return InvalidArgument(api, "buffer == NULL");
    std::string text;
    if (!control.getProgramInfo(text)) return static_cast<int>(VEXO_E_FAILED);
    return CopyText(text, buffer, size, length, api);
  });
}

int vexo_sensor_load_matrix(vexo_sensor* sensor, double* matrix, size_t count) {
  const char* api = "vexo_sensor_load_matrix";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!matrix) return InvalidArgument(api, "matrix == NULL");
    if (count != VEXO_MATRIX_ELEMENTS) return InvalidArgument(api, "count != 12");
    cv::Mat loaded;
    if (!control.loadCaliDataFromDeivce(loaded)) return static_cast<int>(VEXO_E_FAILED);
    if (loaded.type() != CV_64FC1 || loaded.total() != VEXO_MATRIX_ELEMENTS)
      return Refuse(VEXO_E_FAILED, "标定矩阵形状不对", api,
                    "loaded.total() != 12 || loaded.type() != CV_64FC1");
    // Row-major, also if the library ever hands back a view.
    cv::Mat rowMajor = loaded.reshape(1, static_cast<int>(kMatrixRows)).clone();
    std::memcpy(matrix, rowMajor.ptr<double>(0), VEXO_MATRIX_ELEMENTS * sizeof(double));
    return static_cast<int>(VEXO_OK);
  });
}

int vexo_sensor_save_matrix(vexo_sensor* sensor, const double* matrix, size_t count) {
  const char* api = "vexo_sensor_save_matrix";
  return Run(sensor, api, true, [&](TSerialComClass& control) {
    if (!matrix) return InvalidArgument(api, "matrix == NULL");
    if (count != VEXO_MATRIX_ELEMENTS) return InvalidArgument(api, "count != 12");
    cv::Mat values(static_cast<int>(kMatrixRows), static_cast<int>(kMatrixCols), CV_64FC1);
    std::memcpy(values.ptr<double>(0), matrix, VEXO_MATRIX_ELEMENTS * sizeof(double));
    return Result(control.saveCaliDataToDeivce(values));
  });
}

int vexo_sensor_update(vexo_sensor* sensor, const unsigned char* image, size_t size) {
  const char* api = "vexo_sensor_update";
  return UpdateImage(sensor, api, image, size, nullptr, nullptr);
}

int vexo_sensor_update_with_progress(vexo_sensor* sensor, const unsigned char* image, size_t size,
                                     vexo_progress_callback progress, void* context) {
  return UpdateImage(sensor, "vexo_sensor_update_with_progress", image, size, progress, context);
}

int vexo_sensor_set_fast_exchange(vexo_sensor* sensor, int on) {
  return Run(sensor, "vexo_sensor_set_fast_exchange", false, [&](TSerialComClass& control) {
    control.setFastExchange(on != 0);
    return VEXO_OK;
  });
}

int vexo_sensor_set_trace(vexo_sensor* sensor, int on) {
  return Run(sensor, "vexo_sensor_set_trace", false, [&](TSerialComClass& control) {
    control.setTrace(on != 0);
    return VEXO_OK;
  });
}

}  // extern "C"
