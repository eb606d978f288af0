// laserctl commands for the sensor's files: device and program information,
// the calibration matrix and the firmware update.
#include <opencv2/core.hpp>

#include <charconv>
#include <chrono>
#include <functional>
#include <string>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#define LASERCTL_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define LASERCTL_ISATTY(fd) isatty(fd)
#endif

#include "laserctl.h"
#include "matrix_read.h"

namespace laserctl {
namespace {

// Name of the matrix in a matrix file.
constexpr const char* kMatrixNode = "calibration";

int Fail(const std::string& why) {
  std::fprintf(stderr, "laserctl: %s\n", why.c_str());
  return kFailed;
}

bool IsMatrixFileName(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  return extension == ".yml" || extension == ".yaml" || extension == ".json";
}

int RunInfo(TSerialComClass& sensor, const Invocation& call, bool&) {
  if (!call.options.empty()) return kUsage;
  std::string info;
  if (!sensor.getDeviceInfo(info)) return kFailed;
  std::printf("%s\n", info.c_str());
  return kOk;
}

// The words after "info set" make up the text, so it needs no quotes.
int RunInfoSet(TSerialComClass& sensor, const Invocation& call, bool&) {
  if (call.options.empty()) return kUsage;
  std::string text = call.options.front();
  for (std::size_t i = 1; i < call.options.size(); ++i) text += ' ' + call.options[i];
  return Result(sensor.setDeviceInfo(text));
}

int RunProg(TSerialComClass& sensor, const Invocation& call, bool&) {
  if (!call.options.empty()) return kUsage;
  std::string program;
  if (!sensor.getProgramInfo(program)) return kFailed;
  std::printf("%s\n", program.c_str());
  return kOk;
}

// Rows times columns as the matrix node declares them (a size that is not
// a number reads as INT_MAX).
std::int64_t DeclaredElements(const cv::FileNode& node) {
  return static_cast<std::int64_t>(static_cast<int>(node["rows"])) * static_cast<int>(node["cols"]);
}

// A matrix file written by hand may hold integers; the sensor stores doubles.
std::optional<cv::Mat> ReadMatrixFile(const std::string& path, std::string& why) {
  try {
    cv::FileStorage file(path, cv::FileStorage::READ);
    if (!file.isOpened()) {
      why = "cannot open " + path;
      return std::nullopt;
    }
    // Reading allocates whatever size the file declares, so a declared size
    // that its data cannot fill is refused first: a few bytes must never
    // make laserctl allocate gigabytes.
    const cv::FileNode node = file[kMatrixNode];
    if (node.isMap() && DeclaredElements(node) > static_cast<std::int64_t>(node["data"].size())) {
      why = path + " declares a larger matrix than its data holds";
      return std::nullopt;
    }
    cv::Mat matrix;
    node >> matrix;
    if (matrix.empty() || matrix.channels() != 1) {
      why = path + " holds no matrix named '" + kMatrixNode + "' (4 rows, 3 columns)";
      return std::nullopt;
    }
    matrix.convertTo(matrix, CV_64FC1);
    return matrix;
  } catch (const cv::Exception& error) {
    why = path + ": " + error.err;
    return std::nullopt;
  } catch (const std::exception& error) {
    // OpenCV's readers let standard exceptions out too (a length error from
    // a zero byte inside the data, for one).
    why = path + " is not a well-formed matrix file (" + error.what() + ")";
    return std::nullopt;
  }
}

int RunCaliSave(TSerialComClass& sensor, const Invocation& call, bool&) {
  if (call.options.size() != 1 || !IsMatrixFileName(call.options[0])) return kUsage;
  std::string why;
  // OpenCV's YAML reader can loop for ever on some malformed files (found by
  // fuzzing, with Debian's OpenCV 4.6): read where that cannot hang laserctl.
  const auto matrix = ReadContained(call.options[0], why, ReadMatrixFile);
  if (!matrix) return Fail(why);
  return Result(sensor.saveCaliDataToDeivce(*matrix));
}

std::string Shortest(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

void PrintMatrix(const cv::Mat& matrix) {
  for (int r = 0; r < matrix.rows; ++r) {
    std::string line;
    for (int c = 0; c < matrix.cols; ++c) {
      std::string cell = Shortest(matrix.at<double>(r, c));
      line += std::string(cell.size() < 16 ? 16 - cell.size() : 1, ' ') + cell;
    }
    std::printf("%s\n", line.c_str());
  }
}

int RunCaliLoad(TSerialComClass& sensor, const Invocation& call, bool&) {
  if (call.options.size() > 1 || (call.options.size() == 1 && !IsMatrixFileName(call.options[0]))) return kUsage;
  cv::Mat matrix;
  if (!sensor.loadCaliDataFromDeivce(matrix)) return kFailed;
  if (call.options.empty()) {
    PrintMatrix(matrix);
    return kOk;
  }
  const std::string& path = call.options[0];
  try {
    cv::FileStorage file(path, cv::FileStorage::WRITE);
    if (!file.isOpened()) return Fail("cannot write " + path);
    file << kMatrixNode << matrix;
  } catch (const cv::Exception& error) {
    return Fail(path + ": " + error.err);
  }
  return kOk;
}

// The largest image laserctl sends: more than any sensor of this family
// takes, and read into memory whole.
constexpr std::uintmax_t kMaxImageSize = 16u << 20;

// An image must be a regular file of 1 byte to kMaxImageSize: a directory,
// a device (/dev/zero) or a FIFO is refused before the port is opened.
int CheckImage(const Invocation& call) {
  if (call.options.size() != 1) return kUsage;
  const std::string& path = call.options[0];
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return Fail("cannot read " + path + ": " + error.message());
  if (!std::filesystem::is_regular_file(status)) return Fail(path + " is not a regular file");
  const auto size = std::filesystem::file_size(path, error);
  if (error) return Fail("cannot read " + path + ": " + error.message());
  if (size > kMaxImageSize)
    return Fail(path + " is larger than the sensor can take (" + std::to_string(kMaxImageSize) + " bytes)");
  return kOk;
}

// Progress on standard output: a bar with rate and time left on a
// terminal, a plain line at every tenth otherwise.
class ProgressReport {
 public:
  ProgressReport() : terminal_(LASERCTL_ISATTY(1) != 0), start_(std::chrono::steady_clock::now()) {}

  void operator()(std::size_t sent, std::size_t total) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    const int percent = total ? static_cast<int>(sent * 100 / total) : 100;
    if (terminal_) {
      const int filled = percent * 30 / 100;
      const double left = rate > 0 ? static_cast<double>(total - sent) / rate : 0;
      std::printf("\rupdate [%-30s] %3d%%  %6.1f kB/s  %4.0f s left", std::string(filled, '#').c_str(), percent,
                  rate / 1000, left);
      if (sent == total) std::printf("\n");
    } else if (percent / 10 > lastTenth_ || sent == total) {
      lastTenth_ = percent / 10;
      std::printf("update: %zu of %zu bytes sent (%d%%)\n", sent, total, percent);
    }
    std::fflush(stdout);
  }

 private:
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  int lastTenth_ = 0;
};

int RunUpdate(TSerialComClass& sensor, const Invocation& call, bool&) {
  if (call.options.size() != 1) return kUsage;
  const std::string& path = call.options[0];
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("cannot read " + path);
  if (image.empty()) return Fail(path + " is empty");
  if (image.size() > static_cast<std::size_t>(INT_MAX)) return Fail(path + " is too large for one update");
  std::fprintf(stderr, "laserctl: sending %zu bytes from %s; the sensor needs at least 10 seconds to answer\n",
               image.size(), path.c_str());
  ProgressReport progress;
  const bool ok = sensor.updateDevice(image.data(), static_cast<int>(image.size()), std::ref(progress));
  std::fprintf(stderr, "laserctl: firmware update %s\n", ok ? "succeeded" : "failed");
  return Result(ok);
}

}  // namespace

const std::vector<Command>& FileCommands() {
  static const std::vector<Command> commands = {
      {{"info"}, "--port PATH info", PortUse::kOpenFirst, RunInfo, true},
      {{"info", "set"}, "--port PATH info set TEXT", PortUse::kOpenFirst, RunInfoSet},
      {{"prog"}, "--port PATH prog", PortUse::kOpenFirst, RunProg, true},
      {{"cali", "save"}, "--port PATH cali save FILE        (.yml/.yaml/.json, matrix 'calibration', 4 x 3)",
       PortUse::kOpenFirst, RunCaliSave},
      {{"cali", "load"}, "--port PATH cali load [FILE]      (without FILE: print the matrix)", PortUse::kOpenFirst,
       RunCaliLoad, true},
      {{"update"}, "--port PATH update IMAGE          (takes at least 10 seconds)", PortUse::kOpenFirst, RunUpdate,
       false, CheckImage},
  };
  return commands;
}

}  // namespace laserctl
