// Reading a matrix file where a reader that loops for ever or crashes
// cannot take laserctl with it.
#pragma once

#include <chrono>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

namespace laserctl {

using MatrixReader = std::optional<cv::Mat> (*)(const std::string& path, std::string& why);

inline constexpr std::chrono::milliseconds kMatrixReadLimit{5000};

// Runs `read` on path apart from laserctl and gives it kMatrixReadLimit to
// answer; a reader that takes longer is stopped and `why` says so. The
// matrix comes back as CV_64FC1 (what `read` returns), or nothing and why.
std::optional<cv::Mat> ReadContained(const std::string& path, std::string& why, MatrixReader read);

}  // namespace laserctl
