// The 4 x 3 calibration matrix in the sensor's flash, with the sensor's
// backup copy as the fallback when the matrix itself cannot be read.
#include <bit>
#include <vector>

#include "fileBlock.h"
#include "messages.h"
#include "vexoFunctions.h"
#include "vexoLaserControl.h"

using vexo_detail::ReportFailure;

// The stored doubles are little-endian; the element data is copied as is.
static_assert(std::endian::native == std::endian::little, "matrix bytes assume a little-endian host");

namespace {

// Rows and columns of the one matrix shape that saving accepts and loading produces.
constexpr int kCaliRows = 4;
constexpr int kCaliCols = 3;
// 4 * 3 * 8 = 96 bytes, well under the 474 a file block can carry. Loading accepts exactly this
// length.
constexpr int kCaliBytes = kCaliRows * kCaliCols * static_cast<int>(sizeof(double));

}  // namespace

// The shape and type checks fix the stored size at 96 bytes, the length loadCaliDataFromDeivce
// insists on. They run before any write, so a refused matrix leaves the file in flash as it was.
bool TSerialComClass::saveCaliDataToDeivce(cv::Mat aCamLaser) {
  if (!isPortOpended) {
    ReportFailure("串口未打开！API: saveCaliDataToDeivce(), Check: !isPortOpended");
    return false;
  }
  if (aCamLaser.cols != kCaliCols || aCamLaser.rows != kCaliRows) {
    ReportFailure(
        "保存标定矩阵失败,标定矩阵尺寸不对！API: saveCaliDataToDeivce(), Check: aCamLaser.cols != 3 || "
        "aCamLaser.rows != 4");
    return false;
  }
  // mat2Bytes checks channels but not depth, so a 4 x 3 float matrix would pass it as 48 bytes and
  // then be refused on every load.
  if (aCamLaser.type() != CV_64FC1) {
    ReportFailure("保存标定矩阵失败,标定矩阵数据类型不对！API: saveCaliDataToDeivce(), Check: aCamLaser.type() != CV_64FC1");
    return false;
  }
  const int matSize = static_cast<int>(aCamLaser.total() * aCamLaser.elemSize());
  std::vector<unsigned char> matArr(static_cast<std::size_t>(matSize), 0);
  mat2Bytes(aCamLaser, matArr.data(), matSize);
  if (!setCaliData2Device(matArr.data(), matSize)) {
    ReportFailure("标定矩阵写入寻缝器失败！API: saveCaliDataToDeivce(), Check: !setCaliData2Device(matArr, matSize)");
    return false;
  }
  return true;
}

// aCamLaser and intrinsicMatLoaded change only after the read, the length check and the conversion
// have all succeeded; a failed load leaves an earlier matrix in use.
bool TSerialComClass::loadCaliDataFromDeivce(cv::Mat& aCamLaser) {
  if (!isPortOpended) {
    ReportFailure("串口未打开！API: loadCaliDataFromDeivce(), Check: !isPortOpended");
    return false;
  }
  const int dataLen = kCaliBytes;
  int readDataLen = 0;
  // Sized for the largest payload rather than for 96 bytes, because the read copies whatever
  // length the block states before that length is compared below.
  unsigned char matArr[vexo_detail::kMaxFilePayload] = {};
  if (!getCaliDataFromDevice(matArr, readDataLen)) {
    if (vexo::APPgetParamBool("DisplayReadInnerMatrixCheck"))
      ReportFailure(
          "从寻缝器读取标定矩阵失败！API: loadCaliDataFromDeivce(), Check: !getCaliDataFromDevice(matArr, "
          "readDataLen)");
    return false;
  }
  // Also refuses a zero or negative length, for which the read succeeds without copying anything.
  // A wrong length ends the load here; the backup is tried only when reading the matrix file
  // itself fails.
  if (readDataLen != dataLen) {
    if (vexo::APPgetParamBool("DisplayReadInnerMatrixLengthCheck"))
      ReportFailure("从寻缝器读取标定矩阵数据长度不对！API: loadCaliDataFromDeivce(), Check: readDataLen != dataLen");
    return false;
  }
  cv::Mat loaded;
  if (!bytes2Mat(loaded, matArr, kCaliRows, kCaliCols)) return false;
  // bytes2Mat hands back a copy that owns its data, never a view of matArr.
  aCamLaser = loaded;
  intrinsicMatLoaded = true;
  return true;
}

// Copies the first len bytes in row-major order, whatever the element type; matArr must have room
// for them. In a 4 x 3 matrix of doubles, row 2, column 1 starts at byte (2 * 3 + 1) * 8 = 56.
bool TSerialComClass::mat2Bytes(cv::Mat aMatData, unsigned char* matArr, int len) {
  if (aMatData.empty() || aMatData.channels() != 1) {
    ReportFailure("传入cv::Mat错误！API: mat2Bytes, Check: aMatData.empty() || aMatData.channels() != 1");
    return false;
  }
  if (len < 0 || static_cast<std::size_t>(len) > aMatData.total() * aMatData.elemSize()) {
    ReportFailure("传入cv::Mat错误！API: mat2Bytes, Check: len > aMatData.total() * aMatData.elemSize()");
    return false;
  }
  // A view into a larger matrix is gathered into row-major order first.
  const cv::Mat continuous = aMatData.isContinuous() ? aMatData : aMatData.clone();
  std::copy_n(continuous.data, len, matArr);
  return true;
}

bool TSerialComClass::bytes2Mat(cv::Mat& aMat, unsigned char* data, int rows, int cols) {
  try {
    // The inner Mat only borrows data, so clone is what lets the result outlive the caller's
    // buffer. data must hold rows * cols * 8 bytes.
    aMat = cv::Mat(rows, cols, CV_64FC1, data).clone();
  } catch (const cv::Exception& error) {
    ReportFailure(std::string("数据转换错误！API: bytes2Mat, Check: ") + error.what());
    return false;
  }
  return true;
}

// A failed first read may already have shown its own message, even when the backup then succeeds.
// The second read overwrites matArr and readDataLen.
bool TSerialComClass::getCaliDataFromDevice(unsigned char* matArr, int& readDataLen) {
  if (readFileFromDevice("cali", matArr, readDataLen)) return true;
  return readFileFromDevice("back", matArr, readDataLen);
}

bool TSerialComClass::setCaliData2Device(unsigned char* matArr, int matSize) {
  return writeFile2Device("cali", matArr, matSize);
}
