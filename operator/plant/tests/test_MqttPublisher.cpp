// The MQTT publisher against a real mosquitto broker on loopback, watched
// and commanded by mosquitto_sub and mosquitto_pub.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "TMqttPayloads.h"
#include "TMqttPublisher.h"
#include "plant_test_support.h"

namespace halden::plant::test {
namespace {

TMqttConfig ConfigFor(const TBroker& broker, const std::string& prefix) {
  TMqttConfig config;
  config.host = "127.0.0.1";
  config.port = broker.Port();
  config.topicPrefix = prefix;
  config.keepaliveSeconds = 5;
  config.firstRetry = 100ms;
  config.maxRetry = 500ms;
  return config;
}

// mosquitto_sub on every topic under the prefix; each message is one line "topic|retain|payload".
std::unique_ptr<TChild> Subscribe(const TBroker& broker, const std::string& filter) {
  // Line-buffered: its debug lines would wait in a pipe's buffer otherwise.
  auto sub = std::make_unique<TChild>(std::vector<std::string>{
      "stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-q", "1", "-t", filter, "-F", "%t|%r|%p", "-d"});
  // -d says when the subscription stands.
  EXPECT_TRUE(sub->WaitFor("SUBACK").has_value());
  return sub;
}

// The next message line of a subscriber, past its debug lines.
std::optional<std::string> NextMessage(TChild& sub, const std::string& prefix) {
  while (auto line = sub.ReadLine())
    if (line->rfind(prefix, 0) == 0) return line;
  return std::nullopt;
}

void Publish(const TBroker& broker, const std::string& topic, const std::string& payload, bool retain = false) {
  std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-q", "1",
                                "-t", topic, "-m", payload};
  if (retain) argv.push_back("-r");
  TChild pub(argv);
  ASSERT_EQ(pub.Wait(), 0);
}

TEST(MqttPublisher, RetainedStatusLinkAndHeightThenOfflineOnStop) {
  TBroker broker;
  ASSERT_TRUE(broker.Ready());
  TScriptedPlant plant;
  plant.Set(LiveReading(12.5f));
  auto publisher = std::make_unique<TMqttPublisher>(plant, ConfigFor(broker, "plant/a"));
  ASSERT_TRUE(WaitUntil([&] { return publisher->Connected(); }));
  // A subscriber that comes later gets the retained state.
  auto sub = Subscribe(broker, "plant/a/#");
  EXPECT_TRUE(sub->WaitFor("plant/a/status|1|online"));
  EXPECT_TRUE(sub->WaitFor("plant/a/link|1|" + LinkPayload(TPlantLinkState::Live, 1700000000000)));
  EXPECT_TRUE(sub->WaitFor("plant/a/z|1|{\"t\":1700000000500,\"z\":12.5}"));
  plant.SetHeight(13.25f);
  EXPECT_TRUE(sub->WaitFor("plant/a/z|0|{\"t\":1700000000500,\"z\":13.25}"));
  publisher.reset();
  EXPECT_TRUE(sub->WaitFor("plant/a/status|0|offline"));
}

TEST(MqttPublisher, NoHeightWhileTheLinkIsNotLiveAndTheRetainedOneIsCleared) {
  TBroker broker;
  ASSERT_TRUE(broker.Ready());
  TScriptedPlant plant;
  plant.Set(LiveReading(5.0f));
  auto sub = Subscribe(broker, "plant/b/#");
  TMqttPublisher publisher(plant, ConfigFor(broker, "plant/b"));
  ASSERT_TRUE(sub->WaitFor("plant/b/z|0|{\"t\":1700000000500,\"z\":5.0}"));
  TPlantReading silent = LiveReading(5.0f);
  silent.state = TPlantLinkState::NoReply;
  silent.sinceUnixMs = 1700000001000;
  plant.Set(silent);
  // The link's change, then the retained height removed (an empty payload).
  EXPECT_TRUE(sub->WaitFor("plant/b/link|0|" + LinkPayload(TPlantLinkState::NoReply, 1700000001000)));
  auto cleared = NextMessage(*sub, "plant/b/");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, "plant/b/z|0|");
  silent.heightMm = 99.0f;  // the stale register, never published
  plant.Set(silent);
  TPlantReading live = LiveReading(6.5f);
  live.sinceUnixMs = 1700000002000;
  // The witness: the link live again, and only then a height, the current one.
  plant.Set(live);
  std::vector<std::string> seen;
  while (auto line = NextMessage(*sub, "plant/b/")) {
    seen.push_back(*line);
    if (line->find("plant/b/z|") == 0) break;
  }
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "plant/b/link|0|" + LinkPayload(TPlantLinkState::Live, 1700000002000));
  EXPECT_EQ(seen.back(), "plant/b/z|0|{\"t\":1700000000500,\"z\":6.5}");
  for (const auto& line : seen) EXPECT_EQ(line.find("99"), std::string::npos) << line;
}

TEST(MqttPublisher, HeightsAtMostAtTheConfiguredRate) {
  TBroker broker;
  ASSERT_TRUE(broker.Ready());
  TScriptedPlant plant;
  plant.Set(LiveReading(0.0f));
  auto sub = Subscribe(broker, "plant/r/z");
  TMqttConfig config = ConfigFor(broker, "plant/r");
  config.rateHz = 5;
  TMqttPublisher publisher(plant, config);
  ASSERT_TRUE(sub->WaitFor("plant/r/z|"));
  // A new height every millisecond for a second and a half.
  const auto start = std::chrono::steady_clock::now();
  float mm = 0;
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    plant.SetHeight(mm += 0.001f);
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  plant.SetHeight(1000.0f);  // the marker: the last height goes out
  int heights = 0;
  while (auto line = NextMessage(*sub, "plant/r/z|")) {
    if (line->find("\"z\":1000.0") != std::string::npos) break;
    ++heights;
  }
  EXPECT_GE(heights, 1);
  EXPECT_LE(heights, static_cast<int>(seconds * config.rateHz) + 2);
}

TEST(MqttPublisher, BrokerKilledAndRestartedGetsTheRetainedStateAgain) {
  TBroker broker;
  ASSERT_TRUE(broker.Ready());
  TScriptedPlant plant;
  plant.Set(LiveReading(7.0f));
  TMqttPublisher publisher(plant, ConfigFor(broker, "plant/c"));
  ASSERT_TRUE(WaitUntil([&] { return publisher.Connected(); }));
  broker.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !publisher.Connected(); }));
  // The new broker keeps nothing (no persistence): all it has is republished.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitUntil([&] { return publisher.Connected() && publisher.Connections() == 2; }));
  auto sub = Subscribe(broker, "plant/c/#");
  EXPECT_TRUE(sub->WaitFor("plant/c/status|1|online"));
  EXPECT_TRUE(sub->WaitFor("plant/c/link|1|"));
  EXPECT_TRUE(sub->WaitFor("plant/c/z|1|{\"t\":1700000000500,\"z\":7.0}"));
}

// A broker that stops reading and answering (stopped): the client notices at
// its keep-alive instead of queueing without end, and once the broker goes
// on it gets the latest height, not the ones in between.
TEST(MqttPublisher, BrokerThatStopsAnsweringIsLeftAndGetsTheLatestHeightAfter) {
  TBroker broker;
  ASSERT_TRUE(broker.Ready());
  TScriptedPlant plant;
  plant.Set(LiveReading(1.0f));
  TMqttConfig config = ConfigFor(broker, "plant/s");
  TMqttPublisher publisher(plant, config);
  ASSERT_TRUE(WaitUntil([&] { return publisher.Connected(); }));
  broker.Output().Signal(SIGSTOP);
  for (int i = 0; i < 200; ++i) plant.SetHeight(2.0f + static_cast<float>(i));
  EXPECT_TRUE(WaitUntil([&] { return !publisher.Connected(); }, std::chrono::seconds(4 * config.keepaliveSeconds)));
  plant.SetHeight(500.0f);
  broker.Output().Signal(SIGCONT);
  ASSERT_TRUE(WaitUntil([&] { return publisher.Connected(); }, std::chrono::seconds(4 * config.keepaliveSeconds)));
  auto sub = Subscribe(broker, "plant/s/z");
  EXPECT_TRUE(sub->WaitFor("plant/s/z|1|{\"t\":1700000000500,\"z\":500.0}"));
}

// A peer that accepts TCP and never answers CONNECT: the client gives up at
// its keep-alive and tries again; stopping it does not wait for the peer.
TEST(MqttPublisher, BrokerThatNeverAnswersConnectIsLeftAndTriedAgain) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  TScriptedPlant plant;
  TMqttConfig config;
  config.host = "127.0.0.1";
  config.port = ntohs(address.sin_port);
  config.topicPrefix = "plant/silent";
  config.keepaliveSeconds = 5;
  config.firstRetry = 100ms;
  config.maxRetry = 200ms;
  auto publisher = std::make_unique<TMqttPublisher>(plant, config);
  // Two connections accepted: the first was given up.
  std::vector<int> accepted;
  EXPECT_TRUE(WaitUntil(
      [&] {
        pollfd fd{listener, POLLIN, 0};
        if (poll(&fd, 1, 0) == 1) accepted.push_back(accept(listener, nullptr, nullptr));
        return accepted.size() >= 2;
      },
      std::chrono::seconds(4 * config.keepaliveSeconds)));
  EXPECT_FALSE(publisher->Connected());
  const auto stopAt = std::chrono::steady_clock::now();
  publisher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
  for (int fd : accepted) close(fd);
  close(listener);
}

TEST(MqttPublisher, MoveCommandsAnsweredWithTheSourcesResult) {
  TBroker broker;
  ASSERT_TRUE(broker.Ready());
  TScriptedPlant plant;
  plant.Set(LiveReading(1.0f));
  TMqttConfig config = ConfigFor(broker, "plant/m");
  config.commands = true;
  TMqttPublisher publisher(plant, config);
  auto results = Subscribe(broker, "plant/m/cmd/result");
  ASSERT_TRUE(WaitUntil([&] { return publisher.Connected(); }));
  struct Case {
    std::string command;
    TMoveAnswer answer;
    std::string expected;
  };
  const std::vector<Case> cases{
      {R"({"z":12.5,"id":"a"})", {TMoveResult::Sent, {}}, R"({"id":"a","reason":null,"result":"sent"})"},
      {R"({"z":-3,"id":2})", {TMoveResult::NotConnected, "not connected"},
       R"({"id":2,"reason":"not connected","result":"not-connected"})"},
      {R"({"z":900,"id":[1]})", {TMoveResult::Refused, "outside -10 .. 150 mm"},
       R"({"id":[1],"reason":"outside -10 .. 150 mm","result":"refused"})"},
      {R"({"z":"5","id":4})", {}, R"({"id":4,"reason":"\"z\" must be a number of millimetres","result":"refused"})"},
      {R"(not json)", {}, R"({"id":null,"reason":"not a JSON object","result":"refused"})"},
  };
  // The subscription to the commands stands once an answer comes back.
  ASSERT_TRUE(WaitUntil([&] {
    Publish(broker, "plant/m/cmd/move", R"({"z":0,"id":"ready"})");
    return results->WaitFor("\"ready\"", 500ms).has_value();
  }));
  const std::size_t movesBefore = plant.Moves().size();
  std::vector<double> expectedMoves;
  for (const Case& c : cases) {
    plant.SetAnswer(c.answer);
    Publish(broker, "plant/m/cmd/move", c.command);
    EXPECT_TRUE(results->WaitFor("plant/m/cmd/result|0|" + c.expected)) << c.command;
    const auto z = ParseMoveCommand(c.command).zMm;
    if (z) expectedMoves.push_back(*z);
  }
  const auto moves = plant.Moves();
  EXPECT_EQ(std::vector<double>(moves.begin() + static_cast<std::ptrdiff_t>(movesBefore), moves.end()), expectedMoves);
}

// A command the broker kept would come again with every new subscription,
// that is after every reconnection: it is answered, never carried out.
TEST(MqttPublisher, RetainedMoveCommandIsRefused) {
  TBroker broker;
  ASSERT_TRUE(broker.Ready());
  Publish(broker, "plant/k/cmd/move", R"({"z":1,"id":6})", true);
  auto results = Subscribe(broker, "plant/k/cmd/result");
  TScriptedPlant plant;
  TMqttConfig config = ConfigFor(broker, "plant/k");
  config.commands = true;
  TMqttPublisher publisher(plant, config);
  EXPECT_TRUE(results->WaitFor(
      R"(plant/k/cmd/result|0|{"id":6,"reason":"retained commands are not carried out","result":"refused"})"));
  EXPECT_TRUE(plant.Moves().empty());
}

TEST(MqttPublisher, PasswordFileMissingOrReadableByAll) {
  const auto dir = std::filesystem::temp_directory_path() / ("plant-pw-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "password").string();
  EXPECT_NE(ReadPasswordFile(file).error, "");
  std::ofstream(file) << "s3cret\r\nsecond line\n";
  chmod(file.c_str(), 0600);
  TPasswordFile read = ReadPasswordFile(file);
  EXPECT_EQ(read.password, "s3cret");
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.warning, "");
  chmod(file.c_str(), 0644);
  read = ReadPasswordFile(file);
  EXPECT_EQ(read.password, "s3cret");
  EXPECT_NE(read.warning.find("readable by every user"), std::string::npos);
  EXPECT_EQ(read.warning.find("s3cret"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halden::plant::test
