// The C interface from several threads: each call's messages reach the
// callback on the thread that made the call, and a handle's message text is
// always one call's whole text, never a mix (also under the thread sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "laser_test_support.h"
#include "vexoLaserControl_c.h"

namespace {

// What one handle's callback saw, with the threads it ran on.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::set<std::thread::id> threads;
};

void Record(void* userData, const char* text, int) {
  auto* seen = static_cast<Seen*>(userData);
  std::lock_guard lock(seen->mutex);
  seen->texts.emplace_back(text);
  seen->threads.insert(std::this_thread::get_id());
}

// The handle's text as one copy. Another thread's call may change the text
// between sizing the buffer and copying it, so this copies again until the
// whole text fitted: the copy and the length it returns are of one text.
std::string MessageOf(const vexo_sensor* sensor) {
  std::vector<char> buffer(1);
  for (;;) {
    const std::size_t length = vexo_sensor_message(sensor, buffer.data(), buffer.size());
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

TEST(LaserCThreads, MessagesStayWithTheirCallAndThread) {
  SimulatedSensor device;
  vexo_sensor* shared = vexo_sensor_create();
  ASSERT_NE(shared, nullptr);
  Seen seen;
  ASSERT_EQ(vexo_sensor_open(shared, device.path.c_str()), VEXO_OK);
  ASSERT_EQ(vexo_sensor_set_message_callback(shared, Record, &seen), VEXO_OK);

  // The only messages a call can leave here: one of these two whole texts.
  const std::string badCount = "参数无效！API: vexo_sensor_load_matrix, Check: count != 12";
  const std::string badStatus = "参数无效！API: vexo_sensor_status, Check: status == NULL";
  std::atomic<int> torn{0};
  std::atomic<int> failedStatus{0};
  std::atomic<int> wrongNullHandleText{0};
  auto worker = [&](int which) {
    for (int i = 0; i < 20; ++i) {
      vexo_status status{};
      double matrix[VEXO_MATRIX_ELEMENTS];
      if (which == 0) {
        if (vexo_sensor_status(shared, &status) != VEXO_OK || status.temperature != 235) ++failedStatus;
      } else if (which == 1) {
        EXPECT_EQ(vexo_sensor_load_matrix(shared, matrix, 7), VEXO_E_ARGUMENT);
      } else {
        EXPECT_EQ(vexo_sensor_status(shared, nullptr), VEXO_E_ARGUMENT);
        // A null handle's messages belong to the thread alone.
        EXPECT_EQ(vexo_sensor_reset(nullptr), VEXO_E_NULL_HANDLE);
        if (MessageOf(nullptr) != "句柄为空！API: vexo_sensor_reset, Check: sensor == NULL")
          ++wrongNullHandleText;
      }
      const std::string text = MessageOf(shared);
      if (!text.empty() && text != badCount && text != badStatus) ++torn;
    }
  };
  std::vector<std::thread> threads;
  for (int which = 0; which < 3; ++which) threads.emplace_back(worker, which);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failedStatus.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(wrongNullHandleText.load(), 0);
  {
    std::lock_guard lock(seen.mutex);
    // 20 refusals from each of the two refusing threads, each on its thread.
    EXPECT_EQ(seen.texts.size(), 40u);
    EXPECT_EQ(seen.threads.size(), 2u);
    for (const auto& text : seen.texts) EXPECT_TRUE(text == badCount || text == badStatus) << text;
  }
  EXPECT_EQ(vexo_sensor_close(shared), VEXO_OK);
  vexo_sensor_destroy(shared);
}

}  // namespace
