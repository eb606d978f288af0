// ReadContained on Windows: no fork, so the reader runs on a thread of its
// own. A reader that does not answer in time is left behind; laserctl ends
// right after a failed read, which ends that thread with the process.
#include <future>
#include <memory>
#include <thread>

#include "matrix_read.h"

namespace laserctl {

std::optional<cv::Mat> ReadContained(const std::string& path, std::string& why, MatrixReader read) {
  struct Reading {
    std::string why;
    std::promise<std::optional<cv::Mat>> result;
  };
  auto reading = std::make_shared<Reading>();
  auto answer = reading->result.get_future();
  std::thread([reading, path, read] {
    try {
      reading->result.set_value(read(path, reading->why));
    } catch (...) {
      reading->result.set_exception(std::current_exception());
    }
  }).detach();
  if (answer.wait_for(kMatrixReadLimit) != std::future_status::ready) {
    why = path + " could not be read within " + std::to_string(kMatrixReadLimit.count() / 1000) + " s";
    return std::nullopt;
  }
  auto matrix = answer.get();
  why = reading->why;
  if (!matrix && why.empty()) why = "reading " + path + " failed";
  return matrix;
}

}  // namespace laserctl
