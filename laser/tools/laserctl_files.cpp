// laserctl commands for the sensor's files: device and program information,
// the calibration matrix and the firmware update.
#include <opencv2/core.hpp>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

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
  const bool ok = sensor.updateDevice(image.data(), static_cast<int>(image.size()));
  std::fprintf(stderr, "laserctl: firmware update %s\n", ok ? "succeeded" : "failed");
  return Result(ok);
}

}  // namespace

const std::vector<Command>& FileCommands() {
  static const std::vector<Command> commands = {
      {{"info"}, "--port PATH info", PortUse::kOpenFirst, RunInfo},
      {{"info", "set"}, "--port PATH info set TEXT", PortUse::kOpenFirst, RunInfoSet},
      {{"prog"}, "--port PATH prog", PortUse::kOpenFirst, RunProg},
      {{"cali", "save"}, "--port PATH cali save FILE        (.yml/.yaml/.json, matrix 'calibration', 4 x 3)",
       PortUse::kOpenFirst, RunCaliSave},
      {{"cali", "load"}, "--port PATH cali load [FILE]      (without FILE: print the matrix)", PortUse::kOpenFirst,
       RunCaliLoad},
      {{"update"}, "--port PATH update IMAGE          (takes at least 10 seconds)", PortUse::kOpenFirst, RunUpdate},
  };
  return commands;
}

}  // namespace laserctl
