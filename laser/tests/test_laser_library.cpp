// The library as a host sees it: the export table of the shared object, the
// global instance, the GBK bytes of its messages, the frame utilities.
#include <dlfcn.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>

#include "laser_test_support.h"
#include "messages.h"

using testing::ElementsAre;

namespace {

// Lists the dynamic symbols through nm, demangled by -C. A pipe that cannot be opened and an nm
// that prints nothing both give an empty list, so the caller has to treat empty as a failure, not
// as a library without exports.
std::vector<std::string> ExportedSymbols(const char* library) {
  const std::string command = std::string("nm -D --defined-only -C ") + library;
  std::vector<std::string> symbols;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "address type name"
    const auto name = text.find(' ', text.find(' ') + 1);
    // Everything after the second blank is the name, since demangled names contain blanks
    // themselves: "TSerialComClass::setDutyCycle(int, int)" must stay in one piece.
    if (name != std::string::npos) symbols.push_back(text.substr(name + 1));
  }
  ::pclose(pipe);
  return symbols;
}

// The C interface (vexoLaserControl_c.h), exported under plain C names.
constexpr const char* kCInterface[] = {
    "vexo_result_name",        "vexo_sensor_create",      "vexo_sensor_destroy",
    "vexo_sensor_message",     "vexo_sensor_ports",       "vexo_sensor_set_message_callback",
    "vexo_sensor_open",        "vexo_sensor_close",       "vexo_sensor_is_open",
    "vexo_sensor_is_laser_on", "vexo_sensor_laser_on",    "vexo_sensor_laser_off",
    "vexo_sensor_set_duty",    "vexo_sensor_set_camera",  "vexo_sensor_status",
    "vexo_sensor_reset",       "vexo_sensor_device_info", "vexo_sensor_set_device_info",
    "vexo_sensor_program_info", "vexo_sensor_load_matrix", "vexo_sensor_save_matrix",
    "vexo_sensor_update",      "vexo_sensor_update_with_progress", "vexo_sensor_set_fast_exchange",
    "vexo_sensor_set_trace",   "vexo_sensor_open_failure",
};

// Checks both directions: each exported symbol must belong to one of the permitted groups, and
// each expected name must be present. A new C function has to be added to kCInterface, or it is
// reported as a leak.
TEST(LaserExports, TheSharedLibraryExportsTheClassTheTwoFunctionsAndTheCInterfaceOnly) {
  const auto symbols = ExportedSymbols(VEXO_LASER_CONTROL_SO);
  ASSERT_FALSE(symbols.empty()) << "nm found nothing in " << VEXO_LASER_CONTROL_SO;
  const std::set<std::string> cInterface(std::begin(kCInterface), std::end(kCInterface));
  for (const auto& symbol : symbols) {
    // rfind with position 0 tests for a prefix. A symbol that merely mentions the class further
    // on, such as "vtable for TSerialComClass", does not pass.
    const bool member = symbol.rfind("TSerialComClass::", 0) == 0;
    const bool function = symbol == "SerialCom()" || symbol == "SerialComClass()";
    EXPECT_TRUE(member || function || cInterface.count(symbol)) << "leaks: " << symbol;
  }
  for (const char* name : kCInterface) {
    EXPECT_TRUE(std::find(symbols.begin(), symbols.end(), name) != symbols.end()) << "missing: " << name;
  }
  const std::set<std::string> exported(symbols.begin(), symbols.end());
  // Every member of the control and serial layers, private ones included.
  for (const char* expected : {
           "TSerialComClass::TSerialComClass()",
           "TSerialComClass::TSerialComClass(TSerialComClass const&)",
           "TSerialComClass::~TSerialComClass()",
           "TSerialComClass::operator=(TSerialComClass const&)",
           "TSerialComClass::closePort()",
           "TSerialComClass::closeDeviceLaser()",
           "TSerialComClass::setPwmEnable(bool)",
           "TSerialComClass::setDutyCycle(int, int)",
           "TSerialComClass::setDeviceCameraStatus(bool)",
           "TSerialComClass::getDeviceSensorStatus(TDeviceSensorStatus&)",
           "TSerialComClass::resetDevice()",
           "TSerialComClass::isLaserOn()",
           "TSerialComClass::isPortOn()",
           "TSerialComClass::isDeviceInited()",
           "TSerialComClass::isIntrinsicMatLoaded()",
           "TSerialComClass::GetCom()",
           "TSerialComClass::Config_Com()",
           "TSerialComClass::Close_Com()",
           "TSerialComClass::ComRead(unsigned char*, int)",
           "TSerialComClass::ComWrite(unsigned char*, int)",
           "TSerialComClass::initPara()",
           "TSerialComClass::ComWriteAndRead(unsigned char*, unsigned char*, int, int)",
           "TSerialComClass::calcCmdCRC(unsigned char*)",
           "TSerialComClass::calcReadDataVaild(unsigned char*)",
           "TSerialComClass::showErrorCode(unsigned char, unsigned char)",
           "TSerialComClass::getHeight4(unsigned char)",
           "TSerialComClass::getLow4(unsigned char)",
           "TSerialComClass::Float2Byte(unsigned char*, float)",
           "TSerialComClass::Byte2Float(unsigned char*)",
           "SerialCom()",
           "SerialComClass()",
       }) {
    // An exact match against nm's demangled spelling, so the expected names must follow its form:
    // "TSerialComClass const&" and a blank after each comma.
    EXPECT_TRUE(exported.count(expected)) << "missing: " << expected;
  }
  // Members with strings in their signature show up with the string type's
  // long name or an ABI tag.
  for (const char* prefix : {"TSerialComClass::openPort(", "TSerialComClass::openDeviceLaser(",
                             "TSerialComClass::ENumPortNew(", "TSerialComClass::Open_Com(",
                             "TSerialComClass::OpenPort(", "TSerialComClass::isExistPort(",
                             "TSerialComClass::byteToHexStr"}) {
    // The prefixes end with the opening parenthesis where possible, so that a longer method name
    // cannot stand in. byteToHexStr has none because it returns a string, and the ABI tag stands
    // between the name and the parenthesis.
    EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(),
                            [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }))
        << "missing: " << prefix;
  }
}

TEST(LaserExports, SerialComIsOneInstanceAndSerialComClassIsNull) {
  // RTLD_NOW resolves the functions at load time, so an unresolved one fails the next assertion
  // with dlerror's text rather than a later call. RTLD_LOCAL keeps the library's symbols out of
  // the global lookup.
  void* library = ::dlopen(VEXO_LASER_CONTROL_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  using Getter = TSerialComClass* (*)();
  // dlsym needs the mangled names: _Z, the length of the name, the name, and v for an empty
  // parameter list. "SerialCom" has 9 letters and "SerialComClass" 14. Renaming a function means
  // changing the number too.
  auto serialCom = reinterpret_cast<Getter>(::dlsym(library, "_Z9SerialComv"));
  auto serialComClass = reinterpret_cast<Getter>(::dlsym(library, "_Z14SerialComClassv"));
  ASSERT_NE(serialCom, nullptr);
  ASSERT_NE(serialComClass, nullptr);
  EXPECT_EQ(serialComClass(), nullptr);
  TSerialComClass* instance = serialCom();
  ASSERT_NE(instance, nullptr);
  // A second call must give the same object, since hosts that each fetch the instance are meant to
  // share one port and one laser state.
  EXPECT_EQ(serialCom(), instance);
  // The mutex must not be reachable by name from outside, so a host cannot take it around calls of
  // its own.
  EXPECT_EQ(::dlsym(library, "G_serialComMutex"), nullptr);
  // The instance starts in its initial state.
  using Flag = bool (TSerialComClass::*)();
  EXPECT_FALSE((instance->*static_cast<Flag>(&TSerialComClass::isPortOn))());
  ::dlclose(library);
}

// Bytes produced independently with `iconv -f UTF-8 -t GBK`.
TEST(LaserMessages, AreGbkByteStrings) {
  // Six characters of two GBK bytes each plus 39 ASCII bytes make 51; the same text in UTF-8 would
  // take 57. The bytes are spelled out so that the expected value does not come from the converter
  // under test.
  const std::array<unsigned char, 51> notOpen = {
      0xb4, 0xae, 0xbf, 0xda, 0xce, 0xb4, 0xb4, 0xf2, 0xbf, 0xaa, 0xa3, 0xa1, 0x41, 0x50, 0x49, 0x3a, 0x20,
      0x72, 0x65, 0x73, 0x65, 0x74, 0x44, 0x65, 0x76, 0x69, 0x63, 0x65, 0x2c, 0x20, 0x43, 0x68, 0x65, 0x63,
      0x6b, 0x3a, 0x20, 0x21, 0x69, 0x73, 0x50, 0x6f, 0x72, 0x74, 0x4f, 0x70, 0x65, 0x6e, 0x64, 0x65, 0x64};
  const std::array<unsigned char, 14> unknownCommand = {0xbd, 0xd3, 0xca, 0xd5, 0xb5, 0xbd, 0xce,
                                                        0xb4, 0xd6, 0xaa, 0xd6, 0xb8, 0xc1, 0xee};
  MessageCapture messages;
  TSerialComClass sensor;
  // Resetting without an open port is enough to get a known message: the guard refuses before any
  // port is needed.
  EXPECT_FALSE(sensor.resetDevice());
  const auto sent = messages.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].gbk, std::string(notOpen.begin(), notOpen.end()));
  EXPECT_EQ(sent[0].color, 1);
  EXPECT_EQ(vexo_detail::Utf8ToGbk("接收到未知指令"), std::string(unknownCommand.begin(), unknownCommand.end()));
  // Text GBK cannot hold is marked, not dropped.
  EXPECT_EQ(vexo_detail::Utf8ToGbk("a\xF0\x9F\x98\x80z"), "a?z");
}

// A character set that takes more bytes than UTF-8 makes the converter grow
// its buffer, also when the space left is not zero but too small for the
// next character.
TEST(LaserMessages, ConversionsLongerThanTheTextGrowTheirBuffer) {
  // UTF-32 takes four bytes for each character, so ASCII text grows to four times its size, and a
  // buffer sized after the input is too small. The LE form names the byte order and puts no mark
  // in front, which keeps the sizes exact.
  vexo_detail::TextEncoder utf32("UTF-32LE");
  const std::string abcde = utf32.Convert("abcde");
  ASSERT_EQ(abcde.size(), 20u);
  // The explicit length 4 is needed because the expected bytes contain zeros; a plain literal
  // would end after the "e".
  EXPECT_EQ(abcde.substr(16), std::string("e\0\0\0", 4));
  // U+6E29 (温), two ASCII letters, U+1F600 (an emoji).
  EXPECT_EQ(utf32.Convert("温ok\xF0\x9F\x98\x80"), std::string("\x29\x6E\0\0o\0\0\0k\0\0\0\x00\xF6\x01\0", 16));
  const std::string longText(1000, 'x');
  EXPECT_EQ(utf32.Convert(longText).size(), 4000u);
}

TEST(LaserMessages, WithoutAConverterEveryNonAsciiCharacterBecomesAQuestionMark) {
  vexo_detail::TextEncoder none("NO-SUCH-CHARACTER-SET");
  // The degree sign with its C is one character of three bytes and gives one mark; blanks, digits
  // and letters pass unchanged.
  EXPECT_EQ(none.Convert("温度 25℃ ok"), "?? 25? ok");
  EXPECT_EQ(none.Convert("a\xF0\x9F\x98\x80z\xE6"), "a?z?") << "a cut-off character at the end is one mark";
}

TEST(LaserFrames, CrcAndByteUtilities) {
  TSerialComClass sensor;
  unsigned char reset[16] = {0x10, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x02};
  // Writes the CRC into bytes 12 and 13 of the caller's frame and leaves the end marks behind it
  // alone. The result, 0xC2 0x21, is what the operations test finds on the wire for a reset.
  EXPECT_TRUE(TSerialComClassProbe::calcCmdCRC(sensor, reset));
  EXPECT_EQ(reset[12], 0xC2);
  EXPECT_EQ(reset[13], 0x21);
  EXPECT_TRUE(TSerialComClassProbe::calcReadDataVaild(sensor, reset));

  // Split 0x83 into its halves, 3 and 8. The low half is the part the echo check compares with the
  // command's code.
  EXPECT_EQ(TSerialComClassProbe::getLow4(sensor, 0x83), 3);
  EXPECT_EQ(TSerialComClassProbe::getHeight4(sensor, 0x83), 8);

  unsigned char bytes[4] = {};
  TSerialComClassProbe::Float2Byte(sensor, bytes, 1.0f);
  // The highest byte comes first, whatever the host's own order: 1.0f is 0x3F800000 in IEEE 754.
  EXPECT_THAT(bytes, ElementsAre(0x3F, 0x80, 0x00, 0x00));
  TSerialComClassProbe::Float2Byte(sensor, bytes, -2.5f);
  // -2.5 is exact in binary, so the round trip can be compared for equality without a tolerance.
  EXPECT_EQ(TSerialComClassProbe::Byte2Float(sensor, bytes), -2.5f);

  unsigned char hex[] = {0x0A, 0xFF};
  // Each byte becomes two upper-case digits without a separator, and the leading zero of 0x0A is
  // kept.
  EXPECT_EQ(TSerialComClassProbe::byteToHexStr(sensor, hex, 2), "0AFF");
}

TEST(LaserFrames, AReceivedFrameWithAWrongCrcIsReported) {
  MessageCapture messages;
  TSerialComClass sensor;
  // The right CRC for this frame is 0x88 0x9D. Being off by one in the last byte must be enough
  // for a refusal and exactly one message; mending that byte below makes the same frame pass.
  unsigned char status[16] = {0x10, 0x01, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x9C, 0x10, 0x02};
  EXPECT_FALSE(TSerialComClassProbe::calcReadDataVaild(sensor, status));
  EXPECT_EQ(messages.Texts().size(), 1u);
  status[13] = 0x9D;
  EXPECT_TRUE(TSerialComClassProbe::calcReadDataVaild(sensor, status));
}

// The support library's printer never blocks on, nor dies of, its standard
// error: a pipe nobody reads loses messages instead of holding the caller,
// and a pipe whose reader has gone raises no SIGPIPE.
TEST(LaserSupportLibrary, AStandardErrorNobodyReadsNeitherBlocksNorKills) {
  // With no handler set, messages go to standard error, which the test then replaces with its own
  // pipe.
  vexo::APPsetMessageHandler(nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard error under another number so that it can be put back before the
  // results are judged.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  // 2000 lines of 100 bytes fill the pipe three times over.
  auto printing = std::async(std::launch::async, [] {
    // 99 letters and a newline are 100 bytes, so 200,000 bytes are offered to a pipe that holds
    // 65,536 by default on Linux. A printer that waited for room would hang here.
    for (int i = 0; i < 2000; ++i) vexo::APPshowMessage(std::string(99, 'x'), 1);
  });
  // The wait is bounded so that a blocked printer is noticed. The outcome is kept in a variable
  // and checked at the end, once standard error works again.
  const bool returned = printing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  char first = 0;
  const bool someArrived = ::read(fds[0], &first, 1) == 1;
  ::close(fds[0]);
  vexo::APPshowMessage("after the reader went", 1);  // would raise SIGPIPE
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  EXPECT_TRUE(returned) << "the printer blocked on a full pipe";
  EXPECT_TRUE(someArrived);
  EXPECT_EQ(first, 'x');
}

}  // namespace
