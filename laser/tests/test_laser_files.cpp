// File transfer against the simulated sensor: announcement, file block and
// read request byte for byte, payload lengths on both sides, the checks of a
// received block, and the status-read gate during a write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fileBlock.h"
#include "laser_test_support.h"

using sensor_sim::Bytes;
using sensor_sim::MakeFrame;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// The library's texts are compared whole, so these constants must match them character for
// character, odd spellings included. A reworded message in the library has to be changed here as
// well.
constexpr const char* kWriteLengthMessage = "数据长度出错！API: writeFile2Device, Check: aExtralInfoLen > 474";
constexpr const char* kReadLengthMessage = "数据长度出错！API: readFileFromDevice(), Check: aDataLen > 474";
constexpr const char* kNegativeLengthMessage = "数据长度出错！API: readFileFromDevice(), Check: aDataLen < 0";
constexpr const char* kFileTypeMessage = "读取文件类型错误！API: readFileFromDevice(), Check: aFileType";
constexpr const char* kExtraCrcMessage =
    "收到的附加信息数据帧校验码错误！API: checkExtralInfoCRC, Check: aFileData[510] != (BYTE)(crc >> 8) || "
    "aFileData[511] != (BYTE)(crc)";
constexpr const char* kFlashMessage =
    "文件信息校验附出错，请检查flash, API: readFileFromDevice(), Check: CMD_Get[4] == 0x00 && aFileType != "
    "\"devi\"";

// Taking unsigned values lets callers write plain literals without casts. The iterator constructor
// narrows each one to a byte, so a value above 0xFF would lose its high bits without a warning.
Bytes Hex(std::initializer_list<unsigned> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Does no bounds check: from + count past the end is undefined behaviour. Callers therefore assert
// the size of the received bytes with ASSERT_EQ before they cut them up.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// The announcement does not say which file is coming: bytes 4 to 11 stay zero, and the same frame
// is expected for "devi" and "prog". The type travels in the block that follows. Byte 3 is 0x01
// here and 0x00 in a read request; bytes 12 and 13 hold the CRC.
const Bytes kWriteAnnouncement = Hex({0x10, 0x01, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x98, 0x8D, 0x10, 0x02});

class LaserFiles : public SensorOnSimulator {
 protected:

  void SetUp() override {
    OpenPort();
  }

  // Clears the raw bytes and the decoded frames together so that both views restart at the same
  // point. Files already stored in the sensor and its behaviour settings stay as they are.
  void ForgetReceived() {
    device.Change([](sensor_sim::SensorProtocol& p) {
      p.receivedBytes.clear();
      p.receivedFrames.clear();
    });
  }
  // The payload is taken by value because the write wants a non-const pointer. The length is a
  // separate argument and nothing ties it to payload.size(), so the caller must keep it within the
  // vector.
  bool Write(const std::string& type, Bytes payload, int length) {
    return TSerialComClassProbe::writeFile2Device(sensor, type, payload.data(), length);
  }
};

// Fixes the block layout by offset: head in 0 to 9, zeros in 10 to 29, head CRC in 30 and 31,
// length in 32 to 35, payload area in 36 to 509, extra information CRC in 510 and 511. The payload
// area thus holds 510 - 36 = 474 bytes, the limit the length tests below work with.
TEST_F(LaserFiles, WriteAnnouncesThenSendsOneConfirmedBlock) {
  ASSERT_TRUE(sensor.setDeviceInfo("abc"));

  const Bytes received = device.Received();
  ASSERT_EQ(received.size(), 16u + 512u);
  EXPECT_EQ(Slice(received, 0, 16), kWriteAnnouncement);
  const Bytes block = Slice(received, 16, 512);
  EXPECT_EQ(Slice(block, 0, 10), Hex({0x53, 0x53, 0x48, 0x46, 0x69, 0x76, 0x65, 0x64, 0x01, 0x00}));
  EXPECT_EQ(Slice(block, 10, 20), Bytes(20, 0));
  EXPECT_EQ(Slice(block, 30, 2), Hex({0xB5, 0x54}));
  // The length is four bytes, highest first, so three letters give 0, 0, 0, 3 and the text starts
  // at offset 36.
  EXPECT_EQ(Slice(block, 32, 7), Hex({0, 0, 0, 3, 'a', 'b', 'c'}));
  // The rest of the payload area must be zero: 510 - 39 = 471 bytes, which with the three letters
  // makes 474. Leftovers of an earlier buffer would show up here.
  EXPECT_EQ(Slice(block, 39, 510 - 39), Bytes(510 - 39, 0));
  EXPECT_EQ(Slice(block, 510, 2), Hex({0xD5, 0x0E}));
  // The sensor keeps the stated three bytes, not the padded area, so the length field is what
  // decides the size of the stored file.
  EXPECT_EQ(device.File("devi"), Hex({'a', 'b', 'c'}));
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

TEST_F(LaserFiles, EachWrittenTypeCarriesItsHeadAndAnEmptyPayloadEndsIn5AA9) {
  const struct {
    const char* type;
    Bytes head;
  } cases[] = {
      {"devi", Hex({0x53, 0x53, 0x48, 0x46, 0x69, 0x76, 0x65, 0x64, 0x01, 0x00, 0xB5, 0x54})},
      {"prog", Hex({0x53, 0x53, 0x48, 0x46, 0x67, 0x6F, 0x72, 0x70, 0x01, 0x00, 0x2C, 0x86})},
      {"cali", Hex({0x53, 0x53, 0x48, 0x46, 0x69, 0x6C, 0x61, 0x63, 0x01, 0x00, 0x1B, 0x15})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Without this the second type would find 1056 bytes instead of 528, and the slices would show
    // the block of the type before.
    ForgetReceived();
    ASSERT_TRUE(Write(c.type, {}, 0));
    const Bytes received = device.Received();
    ASSERT_EQ(received.size(), 16u + 512u);
    const Bytes block = Slice(received, 16, 512);
    Bytes head = Slice(block, 0, 10);
    // The table leaves out the zero stretch between the head and its CRC, so bytes 30 and 31 are
    // appended to the first ten to give the twelve that are compared.
    head.push_back(block[30]);
    head.push_back(block[31]);
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(Slice(block, 32, 4), Bytes(4, 0));
    // The closing CRC is the same for the three types although their head CRCs differ: the type
    // does not enter it. With the length and the payload all zero, the three blocks share the same
    // extra information.
    EXPECT_EQ(Slice(block, 510, 2), Hex({0x5A, 0xA9}));
  }
}

// Bytes 4 to 7 of the request hold the type from its last letter to its first: "devi" goes out as
// 0x69 0x76 0x65 0x64, that is i, v, e, d. The written block carries its type in the same order,
// also at offset 4.
TEST_F(LaserFiles, ReadRequestsCarryTheTypeLettersReversed) {
  const struct {
    const char* type;
    Bytes frame;
  } cases[] = {
      {"devi", Hex({0x10, 0x01, 0x03, 0x00, 0x69, 0x76, 0x65, 0x64, 0, 0, 0, 0, 0xB0, 0x29, 0x10, 0x02})},
      {"prog", Hex({0x10, 0x01, 0x03, 0x00, 0x67, 0x6F, 0x72, 0x70, 0, 0, 0, 0, 0xD9, 0x13, 0x10, 0x02})},
      {"cali", Hex({0x10, 0x01, 0x03, 0x00, 0x69, 0x6C, 0x61, 0x63, 0, 0, 0, 0, 0x35, 0x26, 0x10, 0x02})},
      {"back", Hex({0x10, 0x01, 0x03, 0x00, 0x6B, 0x63, 0x61, 0x62, 0, 0, 0, 0, 0x2C, 0x65, 0x10, 0x02})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ForgetReceived();
    // Declared inside the loop so that each type starts with a zeroed buffer; otherwise data left
    // by the previous type could pass for a successful copy.
    unsigned char payload[vexo_detail::kMaxFilePayload] = {};
    int length = 0;
    ASSERT_TRUE(TSerialComClassProbe::readFileFromDevice(sensor, c.type, payload, length));
    // Compares everything the sensor received, not just its start, so the test also fails if the
    // host sends anything after the request, such as a confirmation of the block.
    EXPECT_EQ(device.Received(), c.frame);
    const Bytes stored = device.File(c.type);
    EXPECT_EQ(length, static_cast<int>(stored.size()));
    EXPECT_EQ(Bytes(payload, payload + length), stored);
  }
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

TEST_F(LaserFiles, WriteLengthsUpTo474AreSentAndLongerOnesRefusedBeforeTheAnnouncement) {
  Bytes pattern(1000);
  // The values repeat only after 256 bytes, since 7 is odd, so a payload shifted by a few bytes
  // does not match. They start at 1, 8, 15, which also sets the data apart from the zero padding.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The limit sits between 474 and 475. A length of -1 is not refused on the write side but sent
  // as an empty payload, whereas the read side refuses a negative stored length.
  const struct {
    int length;
    bool sent;
  } cases[] = {{0, true},     {-1, true},    {1, true},     {474, true},   {475, false},
               {476, false},  {477, false},  {478, false},  {479, false},  {1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // A sensor of its own for each case keeps the received bytes and the stored file free of what
    // earlier lengths left behind.
    SimulatedSensor session;
    ASSERT_TRUE(session.sensor.openPort(session.path));
    messages.Clear();
    EXPECT_EQ(TSerialComClassProbe::writeFile2Device(session.sensor, "prog", pattern.data(), c.length), c.sent);
    // Checked for sent and refused lengths alike: a path that returned with the gate still closed
    // would make later status queries fail.
    EXPECT_TRUE(TSerialComClassProbe::StatusGateOpen(session.sensor));
    const Bytes received = session.Received();
    if (!c.sent) {
      // Nothing at all goes out, so the sensor is not left waiting for a
      // block: the next write is stored as usual.
      EXPECT_THAT(received, IsEmpty());
      EXPECT_THAT(messages.Texts(), ElementsAre(kWriteLengthMessage));
      EXPECT_TRUE(TSerialComClassProbe::writeFile2Device(session.sensor, "prog", pattern.data(), 3));
      EXPECT_EQ(session.File("prog"), Slice(pattern, 0, 3));
      continue;
    }
    ASSERT_EQ(received.size(), 16u + 512u);
    EXPECT_EQ(Slice(received, 0, 16), kWriteAnnouncement);
    const Bytes block = Slice(received, 16, 512);
    // Mirrors the treatment of negative lengths: -1 becomes 0, so the block must state length
    // zero, and the stored file must be empty.
    const std::size_t payload = static_cast<std::size_t>(std::max(c.length, 0));
    EXPECT_EQ(vexo_detail::PayloadLengthOf(block.data()), static_cast<std::int32_t>(payload));
    EXPECT_EQ(Slice(block, 36, payload), Slice(pattern, 0, payload));
    // The padding shrinks as the payload grows: length 1 leaves 473 zeros from offset 37, and
    // length 474 leaves an empty slice at 510, right before the CRC.
    EXPECT_EQ(Slice(block, 36 + payload, 474 - payload), Bytes(474 - payload, 0));
    EXPECT_TRUE(vexo_detail::ExtraInfoCrcMatches(block.data()));
    EXPECT_EQ(session.File("prog"),
              Slice(pattern, 0, payload));
    EXPECT_THAT(messages.Texts(), IsEmpty());
  }
}

TEST_F(LaserFiles, StoredLengthsBeyondThePayloadAreaAreRefusedAndNeverCopied) {
  Bytes full(474);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(0x80 + i);
  // The file really holds 474 bytes in every case, and the loop changes only the length the sensor
  // states for it. What gets copied therefore depends on the stated length alone.
  device.Change([&](sensor_sim::SensorProtocol& p) { p.files["prog"] = full; });
  const struct {
    std::int32_t stored;
    bool accepted;
    std::size_t copied;
  } cases[] = {{0, true, 0},        {-7, false, 0},      {474, true, 474},   {475, false, 0},
               {476, false, 0},     {477, false, 0},     {478, false, 0},    {479, false, 0},
               {100000, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    messages.Clear();
    device.Change([&](sensor_sim::SensorProtocol& p) {
      p.behaviour.storedLengthType = "prog";
      p.behaviour.storedLength = c.stored;
    });
    // Exactly the longest payload the read accepts, on the heap so that a
    // copy past its end is caught by the address sanitizer.
    std::vector<unsigned char> buffer(vexo_detail::kMaxFilePayload, 0xEE);
    // A value that no case uses, so the comparison below shows that the read really wrote the
    // length, also when it stored 0.
    int length = 12345;
    EXPECT_EQ(TSerialComClassProbe::readFileFromDevice(sensor, "prog", buffer.data(), length), c.accepted);
    // The out length is set even when the read fails, to -7 or 100000 for example. Callers must
    // look at the result before they use it as a size.
    EXPECT_EQ(length, c.stored) << "the length is reported before it is judged";
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.copied)), Slice(full, 0, c.copied));
    // Everything behind the copied part must still carry the 0xEE fill. For refused lengths that
    // is the whole buffer, so a refusal after a partial copy fails here.
    EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(c.copied), buffer.end()),
              Bytes(buffer.size() - c.copied, 0xEE));
    if (c.accepted)
      EXPECT_THAT(messages.Texts(), IsEmpty());
    else
      EXPECT_THAT(messages.Texts(), ElementsAre(c.stored < 0 ? kNegativeLengthMessage : kReadLengthMessage));
  }
}

TEST_F(LaserFiles, OnlyTheExtraInformationCrcDecidesWhetherABlockIsTaken) {
  // Wrong magic, type code and head CRC, sound extra information: taken.
  Bytes block = sensor_sim::MakeFileBlock("cali", Hex({'o', 'k'}));
  block[0] = 'X';
  block[5] = 'Z';
  // Flipping every bit guarantees a wrong CRC byte whatever its value was. The request below also
  // asks for "devi" while the block was built as "cali", and the read still takes it.
  block[30] ^= 0xFF;
  Bytes reply = MakeFrame(0x83, 0x00, {0x01, 0x01});
  // The block goes into the same scripted reply as the frame, because one request is answered by
  // both: 16 bytes of frame, then 512 of block.
  reply.insert(reply.end(), block.begin(), block.end());
  device.Script({reply});
  unsigned char payload[vexo_detail::kMaxFilePayload] = {};
  int length = 0;
  EXPECT_TRUE(TSerialComClassProbe::readFileFromDevice(sensor, "devi", payload, length));
  EXPECT_EQ(length, 2);
  EXPECT_EQ(payload[0], 'o');
  EXPECT_THAT(messages.Texts(), IsEmpty());

  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.badExtraCrcType = "prog"; });
  std::string info = "unchanged";
  EXPECT_FALSE(sensor.getProgramInfo(info));
  // The caller's string is assigned on success only, so a block with a bad CRC leaves the old text
  // in place.
  EXPECT_EQ(info, "unchanged");
  EXPECT_THAT(messages.Texts(), ElementsAre(kExtraCrcMessage));
}

TEST_F(LaserFiles, AFailedFlashCheckIsReportedForEveryTypeButDeviceInformation) {
  for (const char* type : {"devi", "prog", "cali", "back"}) {
    SCOPED_TRACE(type);
    messages.Clear();
    device.Change([&](sensor_sim::SensorProtocol& p) { p.behaviour.failCheckType = type; });
    unsigned char payload[vexo_detail::kMaxFilePayload] = {};
    int length = 0;
    EXPECT_FALSE(TSerialComClassProbe::readFileFromDevice(sensor, type, payload, length));
    // Device information fails on the same check without a word, so its callers have just the
    // false result to go by.
    if (std::string(type) == "devi")
      EXPECT_THAT(messages.Texts(), IsEmpty());
    else
      EXPECT_THAT(messages.Texts(), ElementsAre(kFlashMessage));
  }
  // The check passed but the sensor says byte 5 zero: a quiet failure.
  messages.Clear();
  device.Script({MakeFrame(0x83, 0x00, {0x01, 0x00})});
  unsigned char payload[vexo_detail::kMaxFilePayload] = {};
  int length = 0;
  EXPECT_FALSE(TSerialComClassProbe::readFileFromDevice(sensor, "prog", payload, length));
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

TEST_F(LaserFiles, AReadWithoutAnyReplyShowsTheFlashMessageToo) {
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.silent = true; });
  unsigned char payload[vexo_detail::kMaxFilePayload] = {};
  int length = 0;
  EXPECT_FALSE(TSerialComClassProbe::readFileFromDevice(sensor, "cali", payload, length));
  // The exchange reports the missing reply first, then the file read adds its own message. "cali"
  // is one of the types for which the flash message is shown.
  EXPECT_THAT(messages.Texts(), ElementsAre("串口状态错误！API: ComWriteAndRead(), Check: ComStat", kFlashMessage));
}

TEST_F(LaserFiles, UnknownTypesAreRefusedBeforeAnythingIsSent) {
  // Each entry breaks one rule of an exact comparison: upper case, a single capital, a missing
  // letter, a trailing blank, no letters at all.
  for (const char* type : {"DEVI", "Cali", "bac", "devi ", ""}) {
    SCOPED_TRACE(type);
    messages.Clear();
    unsigned char payload[vexo_detail::kMaxFilePayload] = {};
    int length = 0;
    EXPECT_FALSE(TSerialComClassProbe::readFileFromDevice(sensor, type, payload, length));
    EXPECT_THAT(messages.Texts(), ElementsAre(kFileTypeMessage));
  }
  EXPECT_THAT(device.Received(), IsEmpty());
}

// Each says why: the operator must not be left with a false and no word.
TEST_F(LaserFiles, ARefusedAnnouncementOrUnconfirmedBlockFailsWithAMessage) {
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.refuseFileWrite = true; });
  EXPECT_FALSE(sensor.setDeviceInfo("refused"));
  EXPECT_EQ(device.Received(), kWriteAnnouncement) << "no block follows a refused announcement";
  EXPECT_THAT(messages.Texts(), ElementsAre("寻缝器拒绝写入文件！API: writeFile2Device, Check: CMD_Get[4] == 0x00"));
  messages.Clear();

  // Drops the refused announcement, so the 528 bytes counted below belong to the second write
  // alone.
  ForgetReceived();
  device.Change([](sensor_sim::SensorProtocol& p) {
    p.behaviour.refuseFileWrite = false;
    p.behaviour.failCheckType = "devi";  // confirms with byte 6 zero
  });
  EXPECT_FALSE(sensor.setDeviceInfo("unconfirmed"));
  // The failure comes after the whole block has gone out, unlike the refusal above, which stops
  // the write after 16 bytes.
  EXPECT_EQ(device.Received().size(), 16u + 512u);
  EXPECT_THAT(messages.Texts(),
              ElementsAre("寻缝器未确认写入的文件！API: writeFile2Device, Check: CMD_Get[2] != 0x83 || CMD_Get[6] == 0x00"));
  messages.Clear();
  TDeviceSensorStatus status;
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status)) << "the status gate is open again";
}

TEST_F(LaserFiles, StatusQueriesAreRefusedWhileAFileIsWritten) {
  auto write = std::async(std::launch::async, [&] { return sensor.setDeviceInfo("written while polled"); });
  // Once the sensor has the announcement, the write has at least the two
  // 100 ms pauses ahead of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for a complete announcement, 16 bytes, so that the query below surely falls into the
  // running write. The deadline ends the loop if the write never starts.
  while (device.Received().size() < 16 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  TDeviceSensorStatus status;
  EXPECT_FALSE(sensor.getDeviceSensorStatus(status));
  // Getting the result waits for the writer to finish. The messages and frames below are read
  // after that, when no other thread adds to them.
  EXPECT_TRUE(write.get());
  EXPECT_THAT(messages.Texts(),
              ElementsAre("当前正在写入数据，读取温湿度数据失败！API: getDeviceSensorStatus, Check: !enableGetDeviceStatus"));
  const auto frames = device.Frames();
  // The one frame is the announcement; the 512-byte block does not count as a frame. A query that
  // had slipped through would make it two.
  ASSERT_EQ(frames.size(), 1u) << "the refused query sent nothing";
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status));
}

// The 80-digit input is longer than one 64-byte MD5 block, so the digest has to be carried over
// from one block to the next; the shorter inputs fit into a single one.
TEST(LaserFileDigest, Md5MatchesTheReferenceValues) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  TSerialComClass sensor;
  // A copy of each case, because the digest function takes a non-const pointer and the table is
  // const.
  for (auto c : cases) {
    unsigned char digest[16] = {};
    TSerialComClassProbe::calcDataMD5(sensor, reinterpret_cast<unsigned char*>(c.input.data()),
                                      static_cast<int>(c.input.size()), digest);
    char hex[33] = {};
    // Each call writes two digits and a terminating zero, and the next call overwrites that zero.
    // Sixteen bytes give 32 digits, and the last zero takes the 33rd place.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(hex, c.digest) << c.input;
  }
}

}  // namespace
