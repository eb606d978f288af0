// sensor-sim and laserctl as programs, and the simulator's protocol on its own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <opencv2/core.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crc16.h"
#include "sensor_sim.h"
#include "sensor_sim_flash.h"
#include "scratch_dir.h"
#include "sensor_sim_process.h"

using sensor_sim::Bytes;
using sensor_sim::MakeFrame;
using testing::HasSubstr;

namespace {

// sensor-sim as a child process; its first output line is the port.
class SimProcess : public sensor_sim::SimProcess {
 public:
  // Takes this class's name for itself inside the namespace, so tests pass only the simulator's
  // options; the program's path is compiled in as SENSOR_SIM_PATH.
  explicit SimProcess(std::vector<std::string> options = {})
      : sensor_sim::SimProcess(SENSOR_SIM_PATH, std::move(options)) {}
};

struct ToolRun {
  // The exit code, or -1 when the pipe could not be opened or the command did not exit normally.
  int status;
  // Standard output and standard error together, in the order they were written to the pipe.
  std::string out;
};

// `prefix` runs laserctl through another program (setpriv).
ToolRun Laserctl(const std::string& arguments, const std::string& prefix = "") {
  const std::string command = prefix + std::string(LASERCTL_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ToolRun run{-1, {}};
  if (!pipe) return run;
  // fgets takes at most 511 characters at a time; a longer line arrives in pieces that the loop
  // joins again. Reading to the end before pclose keeps laserctl from blocking on a full pipe.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) run.out += buffer;
  // pclose waits for the command and returns a wait status, not the exit code: on Linux exit 2
  // arrives as 512, which WEXITSTATUS turns back into 2.
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs laserctl once per case: its exit status and a text it must show.
struct ToolCase {
  std::string arguments;
  int status;
  const char* shows;
};

// N is deduced from the array, so a table can grow without a count to keep in step. The rows run
// one after another, and a failed row does not keep the later ones from running.
template <std::size_t N>
void ExpectRuns(const ToolCase (&cases)[N]) {
  for (const auto& c : cases) {
    const ToolRun run = Laserctl(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.shows)) << c.arguments;
  }
}

TEST(LaserTools, StatusFromTheSimulator) {
  // The negative temperature shows that the sign survives the way from the simulator through the
  // reply to the printed text.
  SimProcess sim({"--temperature", "-200", "--humidity", "65"});
  ASSERT_THAT(sim.Path(), testing::StartsWith("/dev/pts/"));
  const ToolRun run = Laserctl("--port " + sim.Path() + " status");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("temperature: -200"));
  EXPECT_THAT(run.out, HasSubstr("humidity: 65"));
}

TEST(LaserTools, ExitStatusTellsFailureFromBadUsage) {
  // A simulator that answers nothing makes a well-formed command fail with 1, while the malformed
  // command lines on the same port end with 2.
  SimProcess sim({"--silent"});
  const ToolCase cases[] = {
      {"--port " + sim.Path() + " reset", 1, "串口状态错误"},
      {"--port " + sim.Path() + " laser on --word x", 2, "bad options"},
      {"reset", 2, "needs --port"},
      {"--port " + sim.Path() + " dance", 2, "unknown command"},
      {"", 2, "no command"},
  };
  ExpectRuns(cases);
}

TEST(LaserTools, LaserAndCameraCommandsAnsweredBySimulator) {
  SimProcess sim;
  // The word 300 is 0x012C and so needs more than one byte, unlike the 7 given with --byte.
  for (const char* command : {"laser on --word 300 --byte 7", "laser off", "camera on", "camera off", "reset"}) {
    const ToolRun run = Laserctl("--port " + sim.Path() + " " + command);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.out;
  }
  const ToolRun ports = Laserctl("ports");
  EXPECT_EQ(ports.status, 0);
  // The newline ends the match at the end of the path: /dev/pts/1 is not found in a line that says
  // /dev/pts/12.
  EXPECT_THAT(ports.out, HasSubstr(sim.Path() + "\n"));
}

TEST(LaserTools, SaysWhyAPortCannotBeOpened) {
  SimProcess sim;
  const ToolCase cases[] = {
      {"--port /dev/no-such-port status", 1, "/dev/no-such-port: No such file or directory"},
      {"--port /dev/null status", 1, "/dev/null is not a serial port"},
      {"--port /dev/null laser on", 1, "/dev/null is not a serial port"},
  };
  ExpectRuns(cases);

  // Another program holds the port.
  const int holder = ::open(sim.Path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // The lock belongs to this open of the device, so laserctl's own open of the same path runs into
  // it. It must last until the table has run; closing `holder` releases it. LOCK_NB fails at once
  // instead of waiting.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const ToolCase busy[] = {{"--port " + sim.Path() + " status", 1, " is in use by another program"}};
  ExpectRuns(busy);
  ::close(holder);
}

// Without the rights to the device: the test runs laserctl without any
// capability, so that the file's mode applies even to root.
TEST(LaserTools, SaysWhenThePermissionIsMissing) {
  // Tries the same setpriv options on `true` first, so that a system without setpriv, or one that
  // forbids them, skips the test rather than failing it.
  if (std::system("setpriv --securebits +noroot,+noroot_locked --bounding-set -all --inh-caps -all true") != 0)
    GTEST_SKIP() << "setpriv cannot drop capabilities here";
  SimProcess sim;
  // Mode 0 refuses the owner too. The simulator is already running by now, and the change does not
  // touch descriptors it has open.
  ASSERT_EQ(::chmod(sim.Path().c_str(), 0), 0);
  const ToolRun run = Laserctl("--port " + sim.Path() + " status",
                               "setpriv --securebits +noroot,+noroot_locked --bounding-set -all --inh-caps -all ");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("permission denied for " + sim.Path()));
}


// Builds the YAML text that cv::FileStorage reads as a matrix of doubles under the key
// "calibration". `data` lists the values row by row and must hold rows * cols of them.
std::string MatrixYaml(int rows, int cols, const std::string& data) {
  return "%YAML:1.0\n---\ncalibration: !!opencv-matrix\n   rows: " + std::to_string(rows) +
         "\n   cols: " + std::to_string(cols) + "\n   dt: d\n   data: [ " + data + " ]\n";
}

TEST(LaserTools, MatrixAndDeviceTextSurviveASimulatorRestart) {
  ScratchDir dir;
  // The rows are (1.5, 0, 0), (0, 1, 0), (0, 0, 1) and (0.25, -2, 300). The first and last differ
  // from what a transposed matrix would show, which is why the checks below look at them.
  dir.Write("m.yml", MatrixYaml(4, 3, "1.5, 0, 0, 0, 1, 0, 0, 0, 1, 0.25, -2, 300"));
  {
    // The inner block ends the first simulator's lifetime before the second uses the same flash
    // file, so what is read later has to come from that file.
    SimProcess sim({"--flash", dir / "flash.txt"});
    const std::string port = "--port " + sim.Path() + " ";
    ToolRun run = Laserctl(port + "cali save " + (dir / "m.yml"));
    ASSERT_EQ(run.status, 0) << run.out;
    run = Laserctl(port + "info set line 3 left sensor");
    ASSERT_EQ(run.status, 0) << run.out;
  }
  SimProcess sim({"--flash", dir / "flash.txt"});
  // Built again because the second simulator may get another pseudo-terminal.
  const std::string port = "--port " + sim.Path() + " ";
  ToolRun run = Laserctl(port + "info");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("line 3 left sensor\n"));
  run = Laserctl(port + "cali load");
  EXPECT_EQ(run.status, 0) << run.out;
  // " +" accepts whatever padding lines up the columns; the dot is escaped so that it matches only
  // a dot.
  EXPECT_THAT(run.out, testing::ContainsRegex("1\\.5 +0 +0\n"));
  EXPECT_THAT(run.out, testing::ContainsRegex("0\\.25 +-2 +300\n"));
  run = Laserctl(port + "cali load " + (dir / "back.json"));
  EXPECT_EQ(run.status, 0) << run.out;
  cv::FileStorage back(dir / "back.json", cv::FileStorage::READ);
  ASSERT_TRUE(back.isOpened());
  cv::Mat matrix;
  back["calibration"] >> matrix;
  // cv::Size is width before height, so a matrix of 4 rows and 3 columns has the size (3, 4).
  ASSERT_EQ(matrix.size(), cv::Size(3, 4));
  // 1.5 and 300 have exact binary forms, so the way through JSON text can be compared without a
  // tolerance.
  EXPECT_EQ(matrix.at<double>(0, 0), 1.5);
  EXPECT_EQ(matrix.at<double>(3, 2), 300.0);
  run = Laserctl(port + "prog");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("sensor-sim firmware"));
}

// "laserctl ... | true": standard output is a pipe whose reader has gone
// before the block is traced. laserctl neither dies of SIGPIPE nor leaves
// the sensor between announcement and block; the text is stored.
TEST(LaserTools, AClosedStandardOutputEndsNoTransfer) {
  SimProcess sim;
  const std::string port = "--port " + sim.Path() + " ";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they were added, before laserctl starts:
  // standard output becomes the pipe without a reader, and error messages go to /dev/null.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Started without a shell, so the status that waitpid returns is laserctl's own and a signal
  // would show as one.
  std::vector<std::string> args = {LASERCTL_PATH, "--port", sim.Path(), "info", "set", "written", "unread"};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  // posix_spawn finds the end of the list by the null pointer.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, LASERCTL_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A second laserctl with a working output reads the text back: exit status 0 alone would not
  // prove that the block reached the sensor.
  const ToolRun run = Laserctl(port + "info");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("written unread\n"));
}

TEST(LaserTools, FileCommandsTellBadArgumentsFromFailedOperations) {
  ScratchDir dir;
  // Twelve values, as many as a 4 by 3 matrix has, so only the shape can be the reason for the
  // refusal.
  dir.Write("wide.yml", MatrixYaml(3, 4, "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12"));
  dir.Write("empty.bin", "");
  dir.Write("img.bin", "firmware");
  // These options make the sensor's side fail for `prog` and `update`, so those rows get past the
  // argument checks and end with 1, not 2.
  SimProcess sim({"--fail-check", "prog", "--refuse-update"});
  const std::string port = "--port " + sim.Path() + " ";
  const ToolCase cases[] = {
      {port + "cali save m.txt", 2, "bad options"},
      {port + "cali load m.csv", 2, "bad options"},
      {port + "info set", 2, "bad options"},
      {port + "update", 2, "bad options"},
      {port + "cali save " + (dir / "missing.yml"), 1, "cannot open"},
      {port + "cali save " + (dir / "wide.yml"), 1, "标定矩阵尺寸不对"},
      {port + "prog", 1, "请检查flash"},
      {port + "info set " + std::string(475, 'x'), 1, "数据长度出错"},
      {port + "update " + (dir / "empty.bin"), 1, "is empty"},
      {port + "update " + (dir / "img.bin"), 1, "firmware update failed"},
      // Refused before the port opens: a directory, a device that never
      // ends, a FIFO that nobody writes.
      {port + "update " + (dir / "."), 1, "is not a regular file"},
      {port + "update /dev/zero", 1, "is not a regular file"},
      {port + "update " + (dir / "fifo"), 1, "is not a regular file"},
      {port + "laser on --word 65536", 2, "--word takes 0..65535"},
      {port + "laser on --byte 256", 2, "--byte 0..255"},
      {port + "laser on --word -1", 2, "--word takes 0..65535"},
  };
  // The table above holds only the path, so creating the FIFO here is early enough. Opening a FIFO
  // for reading normally waits for a writer; a laserctl that did so would hang this test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ExpectRuns(cases);
}

// What people type first: help on standard output, the version, a word on
// what was done, the units of the status.
TEST(LaserTools, HelpVersionAndWhatWasDone) {
  SimProcess sim;
  const ToolCase cases[] = {
      {"--help", 0, "usage:"},
      {"--help", 0, "--fast"},
      {"--version", 0, "laserctl 1."},
      {"--port " + sim.Path() + " laser on", 0, "laser on: done"},
      {"--port " + sim.Path() + " reset", 0, "reset: done"},
      {"--port " + sim.Path() + " status", 0, "temperature: 235 (raw sensor value)"},
      {"--fast --port " + sim.Path() + " status", 0, "humidity: 41 (raw sensor value)"},
  };
  ExpectRuns(cases);
  // Laserctl() merges both outputs and could not tell them apart; here standard error is thrown
  // away, so a line can arrive only through standard output.
  const std::string help = "'" + std::string(LASERCTL_PATH) + "' --help 2>/dev/null";
  FILE* pipe = ::popen(help.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  EXPECT_NE(std::fgets(line, sizeof line, pipe), nullptr) << "the help goes to standard output";
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
  const std::string simVersion = "'" + std::string(SENSOR_SIM_PATH) + "' --version";
  pipe = ::popen(simVersion.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // An assertion, because `line` still holds the help text and the check below would otherwise
  // judge that.
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  // rfind with position 0 tries only the start of the line, so this tests for a prefix.
  EXPECT_EQ(std::string(line).rfind("sensor-sim 1.", 0), 0u) << line;
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
}

// --fast --quiet: no trace, and progress lines when standard output is not
// a terminal.
TEST(LaserTools, AQuietUpdateShowsProgressLinesAndNoTrace) {
  ScratchDir dir;
  dir.Write("img.bin", std::string(10'000, 'f'));
  SimProcess sim;
  const ToolRun run = Laserctl("--fast --quiet --port " + sim.Path() + " update " + (dir / "img.bin"));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("update: 10000 of 10000 bytes sent (100%)"));
  EXPECT_THAT(run.out, HasSubstr("update: done"));
  // "com write" is the heading of the trace of sent bytes, so its absence shows that --quiet took
  // effect.
  EXPECT_THAT(run.out, testing::Not(HasSubstr("com write")));
}

TEST(LaserTools, UpdateSendsTheImageAndWaitsForTheSensorsAnswer) {
  ScratchDir dir;
  dir.Write("img.bin", std::string(2000, 'f'));
  // The answer "ff" is one that laserctl must report as success.
  SimProcess sim({"--update-result", "ff"});
  const ToolRun run = Laserctl("--port " + sim.Path() + " update " + (dir / "img.bin"));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("at least 10 seconds"));
  EXPECT_THAT(run.out, HasSubstr("firmware update succeeded"));
}

// ---------------------------------------------------------------------------

class SimProtocol : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no bytes, counters or stored files carry
  // over.
  sensor_sim::SensorProtocol sensor;
  std::vector<Bytes> Feed(const Bytes& bytes) {
    // Stamps the bytes with the current time. A test that steers the clock calls sensor.Feed
    // itself.
    return sensor.Feed(bytes.data(), bytes.size(), sensor_sim::Clock::now());
  }
};

TEST_F(SimProtocol, AnswersFaultyAndUnknownCommandsWithErrorCodes) {
  Bytes bad = MakeFrame(0x06, 0x01);
  // Byte 12 is the high byte of the checksum. Flipping one bit there leaves the rest of the frame
  // intact, so only the checksum can be found wrong.
  bad[12] ^= 1;
  // Each error reply is a 0x80 frame with the code in its second data byte: 1 for a faulty
  // command, 2 for an unknown one, 4 for an unknown file type.
  struct Case {
    Bytes in;
    Bytes out;
  } cases[] = {
      {bad, MakeFrame(0x80, 0x00, {0x00, 0x01})},
      {MakeFrame(0x0E, 0x00), MakeFrame(0x80, 0x00, {0x00, 0x02})},
      {MakeFrame(0x03, 0x00, {'x', 'y', 'z', 'w'}), MakeFrame(0x80, 0x00, {0x00, 0x04})},
  };
  for (const auto& c : cases) {
    const auto replies = Feed(c.in);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.out);
  }
}

// A long firmware test sends megabytes: the simulator keeps the latest of
// them, counts them all, and knows an image's size without keeping it.
TEST_F(SimProtocol, KeepsABoundedHistoryOfWhatItReceived) {
  const Bytes status = MakeFrame(0x06, 0x01);
  const std::size_t frames = 3 * sensor_sim::SensorProtocol::kKeptFrames;
  for (std::size_t i = 0; i < frames; ++i) Feed(status);
  // Between one and two times the limit is accepted, which lets the simulator drop old frames in
  // batches instead of one per arrival.
  EXPECT_LE(sensor.receivedFrames.size(), 2 * sensor_sim::SensorProtocol::kKeptFrames);
  EXPECT_GE(sensor.receivedFrames.size(), sensor_sim::SensorProtocol::kKeptFrames);
  EXPECT_EQ(sensor.framesReceivedTotal, frames);

  ASSERT_EQ(Feed(MakeFrame(0x07, 0x00)).size(), 1u);  // update announced
  Bytes chunk(4096);
  // The loop sends whole chunks of 4096 bytes, so the totals below hold only while this size is a
  // multiple of 4096.
  const std::size_t image = 5 * sensor_sim::SensorProtocol::kKeptBytes;
  for (std::size_t sent = 0; sent < image; sent += chunk.size()) {
    // The cast keeps the low eight bits: position 20 gives 260, stored as 4.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) * 13);
    Feed(chunk);
  }
  const auto& kept = sensor.receivedBytes;
  EXPECT_LE(kept.size(), 2 * sensor_sim::SensorProtocol::kKeptBytes);
  EXPECT_GE(kept.size(), sensor_sim::SensorProtocol::kKeptBytes);
  EXPECT_EQ(Bytes(kept.end() - 4096, kept.end()), chunk) << "the latest bytes are kept";
  // Each status frame has 16 bytes, the announcement another 16, and the image follows.
  EXPECT_EQ(sensor.bytesReceivedTotal, frames * 16 + 16 + image);
  // Passing a time five seconds ahead stands for a quiet line, so the test need not wait. That
  // silence ends the image, and the size is read only afterwards.
  EXPECT_FALSE(sensor.Tick(sensor_sim::Clock::now() + std::chrono::seconds(5)).empty()) << "update result";
  EXPECT_EQ(sensor.state.lastFirmwareSize, image);
}

TEST_F(SimProtocol, FindsFramesAfterLineNoiseAndAcrossPieces) {
  const Bytes status = MakeFrame(0x06, 0x01);
  // The second noise byte equals the first byte of a frame, so the parser sees 0x10 twice and must
  // not lose the real start.
  Bytes stream = {0x00, 0x10};
  stream.insert(stream.end(), status.begin(), status.end());
  // Seven bytes are the two of noise and five of the frame's sixteen: too few for a reply, but
  // they must be remembered for the next piece.
  EXPECT_TRUE(Feed(Bytes(stream.begin(), stream.begin() + 7)).empty());
  const auto replies = Feed(Bytes(stream.begin() + 7, stream.end()));
  ASSERT_EQ(replies.size(), 1u);
  // A reply carries the command's code with the top bit set: 0x06 becomes 0x86.
  EXPECT_EQ(replies[0][2], 0x86);
}

TEST_F(SimProtocol, StoresAWrittenFileAndReadsItBack) {
  // The write has to be announced first; the sensor then takes the next 512 bytes as a file block
  // instead of looking for a command.
  ASSERT_EQ(Feed(MakeFrame(0x03, 0x01)), std::vector<Bytes>{MakeFrame(0x83, 0x01, {0x01})});
  const Bytes payload = {'a', 'b', 'c'};
  const Bytes block = sensor_sim::MakeFileBlock("devi", payload);
  EXPECT_EQ(block[510], 0xD5);
  EXPECT_EQ(block[511], 0x0E);
  const auto confirmation = Feed(block);
  ASSERT_EQ(confirmation.size(), 1u);
  EXPECT_EQ(confirmation[0][2], 0x83);
  EXPECT_EQ(confirmation[0][3], 0x01);
  EXPECT_NE(confirmation[0][6], 0x00);

  // The file type travels in reverse order: these bytes are the letters i, v, e, d for "devi".
  const auto read = Feed(MakeFrame(0x03, 0x00, {0x69, 0x76, 0x65, 0x64}));
  ASSERT_EQ(read.size(), 1u);
  // A 16-byte reply frame followed by the 512-byte block, which the next check compares from
  // offset 16.
  ASSERT_EQ(read[0].size(), 528u);
  EXPECT_EQ(Bytes(read[0].begin() + 16, read[0].end()), block);
}

TEST(SimFlashFile, ReadsWhatItWritesAndRefusesMalformedText) {
  // A zero byte, 0xFF and an empty file are the contents that a text format could most easily
  // lose.
  const sensor_sim::FlashFiles files = {{"devi", {'a', 0x00, 0xFF}}, {"cali", {}}};
  EXPECT_EQ(sensor_sim::ParseFlashFile(sensor_sim::FormatFlashFile(files)), files);
  for (const char* bad : {"devx 00\n", "devi 0\n", "devi GG\n", "devi 00 11\n"}) {
    EXPECT_FALSE(sensor_sim::ParseFlashFile(bad)) << bad;
  }
  // Two hex digits make one byte, so this line describes 475 bytes.
  EXPECT_FALSE(sensor_sim::ParseFlashFile("prog " + std::string(2 * 475, 'A') + "\n")) << "longer than a block holds";
}

TEST_F(SimProtocol, FirmwareImageEndsWhenTheLineGoesQuiet) {
  ASSERT_EQ(Feed(MakeFrame(0x07, 0x00)), std::vector<Bytes>{MakeFrame(0x87, 0x00, {0x01})});
  const auto start = sensor_sim::Clock::now();
  // The image consists of the byte that starts a frame; during an update it must count as image
  // data and not set off a search for commands.
  Bytes image(3000, 0x10);
  EXPECT_TRUE(sensor.Feed(image.data(), image.size(), start).empty());
  // A pause of 100 milliseconds does not yet end the image, one second does. Both times count from
  // `start`, so the outcome does not depend on how fast the test runs.
  EXPECT_TRUE(sensor.Tick(start + std::chrono::milliseconds(100)).empty());
  const auto result = sensor.Tick(start + std::chrono::seconds(1));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], MakeFrame(0x81, 0x00, {0x00, 0x01}));
  EXPECT_EQ(sensor.state.lastFirmwareSize, 3000u);
}

}  // namespace
