// Port names as people use them on Linux: the list from the kernel's view
// of the terminals, and links to a listed port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "laser_test_support.h"
#include "platform/ports_posix.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// One terminal as /sys/class/tty shows it: with a driver or without, and
// with the serial core's UART type where it has one.
void AddTerminal(const fs::path& sysClassTty, const std::string& name, bool driver, const char* uartType) {
  fs::create_directories(sysClassTty / name);
  if (driver) fs::create_directories(sysClassTty / name / "device" / "driver");
  if (uartType) std::ofstream(sysClassTty / name / "type") << uartType << "\n";
}

TEST(LaserPortList, HardwareWithAUartThenPseudoTerminalsThenStableNames) {
  ScratchDir root;
  const vexo_detail::TtyDirectories dirs{root / "sys", root / "dev", root / "dev/pts",
                                         root / "dev/serial/by-id"};
  AddTerminal(dirs.sysClassTty, "ttyS10", true, "4");
  AddTerminal(dirs.sysClassTty, "ttyS0", true, "4");
  AddTerminal(dirs.sysClassTty, "ttyS1", true, "0");  // no UART behind it
  AddTerminal(dirs.sysClassTty, "ttyUSB0", true, nullptr);
  AddTerminal(dirs.sysClassTty, "tty1", false, nullptr);  // a virtual console
  fs::create_directories(dirs.pts);
  for (const char* name : {"3", "0", "ptmx"}) std::ofstream(dirs.pts / name) << "";
  fs::create_directories(dirs.byId);
  fs::create_symlink("../../ttyUSB0", dirs.byId / "usb-Maker_Adapter_0001-if00-port0");

  EXPECT_THAT(
      vexo_detail::ListTtyPorts(dirs),
      ElementsAre((dirs.dev / "ttyS0").string(), (dirs.dev / "ttyS10").string(),
                  (dirs.dev / "ttyUSB0").string(), (dirs.pts / "0").string(), (dirs.pts / "3").string(),
                  (dirs.byId / "usb-Maker_Adapter_0001-if00-port0").string()));
}

TEST(LaserPortList, MissingDirectoriesGiveAnEmptyList) {
  ScratchDir root;
  EXPECT_THAT(vexo_detail::ListTtyPorts({root / "a", root / "b", root / "c", root / "d"}), IsEmpty());
}

using LaserPortNames = SensorOnSimulator;

TEST_F(LaserPortNames, ALinkToAListedPortOpensIt) {
  ScratchDir dir;
  fs::create_symlink(device.path, dir / "sensor");
  fs::create_symlink(dir / "sensor", dir / "sensor-again");  // a link to a link
  ASSERT_TRUE(sensor.openPort(dir / "sensor-again"));
  TDeviceSensorStatus status;
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status));
  EXPECT_THAT(messages.Texts(), ElementsAre("打开" + dir / "sensor-again" + "成功！"));
}

TEST_F(LaserPortNames, ALinkToSomethingElseIsRefusedAsBefore) {
  ScratchDir dir;
  fs::create_symlink("/dev/null", dir / "not-a-port");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const std::string& name : {dir / "not-a-port", dir / "dangling"}) {
    messages.Clear();
    EXPECT_FALSE(sensor.openPort(name));
    EXPECT_THAT(messages.Texts(),
                ElementsAre("当前不存在该串口！API: isExistPort, Check: CurPortInfo[i] == PortInfo",
                            "不存在此串口: " + name));
  }
}

}  // namespace
