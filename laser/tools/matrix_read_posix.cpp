// ReadContained on POSIX: the reader runs in a forked child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "matrix_read.h"

namespace laserctl {
namespace {

// The child answers through a pipe: 'M', rows and columns as int, the
// doubles row by row; or 'E' and the reason.
std::string EncodeMatrixReading(const std::optional<cv::Mat>& matrix, const std::string& why) {
  if (!matrix) return "E" + why;
  // The bytes are appended as one run, so a matrix with gaps between its rows is cloned first,
  // which packs them.
  const cv::Mat m = matrix->isContinuous() ? *matrix : matrix->clone();
  std::string bytes = "M";
  const int size[2] = {m.rows, m.cols};
  // A 4 x 3 matrix makes 1 + 8 + 96 = 105 bytes where int has 4 bytes. Both ends are the same
  // program, so the byte order needs no conversion.
  bytes.append(reinterpret_cast<const char*>(size), sizeof size);
  bytes.append(reinterpret_cast<const char*>(m.data), m.total() * m.elemSize());
  return bytes;
}

// A reply that is neither a reason nor a whole matrix gives nothing and leaves `why` as it was;
// ReadContained then fills in a general reason.
std::optional<cv::Mat> DecodeMatrixReading(std::string_view bytes, std::string& why) {
  if (!bytes.empty() && bytes[0] == 'E') {
    why = bytes.substr(1);
    return std::nullopt;
  }
  int size[2] = {0, 0};
  if (bytes.size() < 1 + sizeof size || bytes[0] != 'M') return std::nullopt;
  std::memcpy(size, bytes.data() + 1, sizeof size);
  const std::string_view data = bytes.substr(1 + sizeof size);
  // The data must fit the declared size exactly: 4 x 3 needs 96 bytes. A reply cut short by a
  // crash in the child fails here, before the matrix is allocated.
  if (size[0] < 0 || size[1] < 0 || data.size() != sizeof(double) * size[0] * size[1]) return std::nullopt;
  cv::Mat matrix(size[0], size[1], CV_64FC1);
  std::memcpy(matrix.data, data.data(), data.size());
  return matrix;
}

}  // namespace

std::optional<cv::Mat> ReadContained(const std::string& path, std::string& why, MatrixReader read) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return read(path, why);  // no guard possible
  // Output still in the stdio buffers would be copied into the child by the fork and could then be
  // printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return read(path, why);
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string childWhy;
    const std::string reply = EncodeMatrixReading(read(path, childWhy), childWhy);
    // One write may take only part of the reply, so the loop goes on from where the last one
    // stopped.
    for (std::size_t at = 0; at < reply.size();) {
      const ssize_t n = ::write(pipeFds[1], reply.data() + at, reply.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // The child now holds the last write end, so its exit, even by a crash, shows up here as end of
  // file.
  std::string reply;
  bool ended = false;
  // One deadline covers the whole reply; a child that sends it in small pieces gains no extra
  // time.
  const auto deadline = std::chrono::steady_clock::now() + kMatrixReadLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pipeFds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  // The kill must come before waitpid, which would otherwise wait for as long as the reader hangs.
  if (!ended) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!ended) {
    why = path + " could not be read within " + std::to_string(kMatrixReadLimit.count() / 1000) + " s";
    return std::nullopt;
  }
  auto matrix = DecodeMatrixReading(reply, why);
  if (!matrix && why.empty()) why = "reading " + path + " failed";
  return matrix;
}

}  // namespace laserctl
