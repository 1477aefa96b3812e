// The host session run in the test's own process: the control created through a hive of the
// test's, the simulated receiver started through the program's starter, and an observer that
// sees what the live view would see and runs statements between ticks as the page does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/host.hpp"
#include "host/script.hpp"
#include "platform/com/activation.hpp"
#include "recording/reader.hpp"
#include "sim/devices.hpp"
#include "sim/simulator.hpp"
#include "sim/sirf_model.hpp"

namespace kvora::host {
namespace {

namespace fs = std::filesystem;

// Runs whole sessions through RunHost, each from a short script, and judges them by exit code,
// captured output, the log, the recorded file and what the observers saw. The fixture gives each
// test its own folder, class registration and output files, and Config ties a script to the
// simulator and the observers. Observers are started first, then told of calls and events, given
// turns between ticks, and stopped at the end. Output gathers in the same two files for the whole
// of a test, so a second run's text follows the first's.
class Recorder final : public SessionObserver {
 public:
  // Succeeds exactly when `refusal` is empty. The greeting goes out both as a sentence and as a
  // field, so a test can look for it in plain or JSON output.
  bool Start(double, Announcement& said, std::string& error) override {
    ++starts;
    said.sentence = greeting;
    said.fields["observer"] = greeting;
    error = refusal;
    return refusal.empty();
  }
  void OnEvent(const HostEvent& e, double) override {
    if (e.Classify() == Report::kFix) ++fixes;
  }
  void OnCall(const ControlCall& call, double) override { calls.push_back(call); }
  void BetweenTicks(double, const StatementRunner& run) override {
    ++turns;
    // Once the receiver reports, a statement of the observer's own, as the page's commands go.
    if (fixes > 0 && !ranOwn) {
      // Set before the statement runs, so it is run once even if it is turned down; `tookOwn`
      // keeps the answer.
      ranOwn = true;
      ScriptStatement put;
      put.kind = StatementKind::kPropertyPut;
      put.name = "TipoCoordComando_A";
      put.args = {ScriptValue::Integer(2)};
      tookOwn = run(put);
    }
  }
  void Stop(double) override { ++stops; }

  std::string greeting, refusal;
  int starts = 0, stops = 0, fixes = 0, turns = 0;
  bool ranOwn = false, tookOwn = false;
  std::vector<ControlCall> calls;
};

class HostSession : public ::testing::Test {
 protected:
  // The environment is set before the registration, which has to land in this test's own hive and
  // not in the user's. mkdtemp writes the final name into its argument, hence the local array.
  void SetUp() override {
    char pattern[] = "/tmp/kvora-session-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("KVORA_REGISTRY", (dir_ / "classes.reg").c_str(), 1);
    ::setenv("KVORA_DATA_DIR", dir_.c_str(), 1);
    std::string error;
    ASSERT_EQ(com::CallServerRegistration(KVORA_LIBRARY, false, &error), com::S_OK) << error;
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    ASSERT_NE(err_, nullptr);
  }
  // Also runs when SetUp gave up half way, so either file may still be null. The error_code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    if (out_) std::fclose(out_);
    if (err_) std::fclose(err_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The result holds bare observer pointers and lambdas that use the fixture, so it must not
  // outlive either. EXPECT is used for the parse because ASSERT cannot return from a function that
  // has a result.
  HostConfig Config(const std::string& script, std::vector<SessionObserver*> observers) {
    HostConfig c;
    std::string error;
    EXPECT_TRUE(ParseScript(script, "session", c.statements, error)) << error;
    c.source = "session";
    c.gpsSimulator = true;
    c.readStandardInput = false;
    c.observers = std::move(observers);
    c.startSimulator = [this](std::string_view device, bool verbose, std::string& port,
                              std::string& why) {
      return simulators_.Start(device, verbose, port, why);
    };
    c.stopSimulators = [this] { simulators_.Stop(); };
    c.out = out_;
    c.err = err_;
    return c;
  }

  // Reads from the beginning and leaves the position at the end, so later writes are appended and
  // a later call returns everything again, not only what is new.
  static std::string Text(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
  }

  fs::path dir_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  sim::SimulatedDevices simulators_;
};

TEST_F(HostSession, RunsAScriptAgainstTheSimulatorAndTellsItsObserver) {
  Recorder watcher;
  watcher.greeting = "watching";
  // GPS_PORT is not known when the script is parsed. It is filled in from the port the starter
  // reports, as the recorded IniciaSerial call shows below.
  const HostConfig config = Config(
      "Inicia 1\n"
      "IniciaSerial 100, \"${GPS_PORT}\", 1\n"
      "WaitFix 30\n"
      "Wait 2\n"
      "Termina\n",
      {&watcher});
  ASSERT_EQ(RunHost(config), kExitOk) << Text(err_);

  const std::string out = Text(out_);
  EXPECT_NE(out.find("simulated SiRF receiver on /dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("watching"), std::string::npos) << "the observer's announcement";
  EXPECT_NE(out.find("Summary:"), std::string::npos) << out;
  EXPECT_EQ(watcher.starts, 1);
  EXPECT_EQ(watcher.stops, 1);
  EXPECT_GT(watcher.fixes, 0);
  EXPECT_GT(watcher.turns, watcher.fixes / 2) << "a turn between ticks follows the events";
  EXPECT_TRUE(watcher.tookOwn) << "a statement run from the observer's turn";

  std::vector<CallKind> kinds;
  for (const ControlCall& c : watcher.calls) kinds.push_back(c.kind);
  // The kCoordType entry is not in the script: it is the observer's own statement, reported back
  // through OnCall like the others. It falls before Termina because the script still waits 2
  // seconds after the fix.
  const std::vector<CallKind> want = {CallKind::kInicia, CallKind::kIniciaSerial,
                                      CallKind::kCoordType, CallKind::kTermina};
  EXPECT_EQ(kinds, want);
  ASSERT_EQ(watcher.calls.size(), want.size());
  EXPECT_EQ(watcher.calls[0].sensorType, 1);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(watcher.calls[1].port.rfind("/dev/pts/", 0), 0u);
  EXPECT_TRUE(watcher.calls[2].propertyPut);
  EXPECT_EQ(watcher.calls[2].coordType, 2);
}

TEST_F(HostSession, AnObserverThatCannotStartEndsTheSessionBeforeAnyCall) {
  // The order matters: the first observer has already started when the second refuses, so there is
  // one to stop and one that must not be stopped.
  Recorder first, second;
  first.greeting = "first here";
  second.refusal = "the second observer cannot serve";
  HostConfig config =
      Config("Inicia 1\nIniciaSerial 100, \"${GPS_PORT}\", 1\nWait 1\n", {&first, &second});
  config.json = true;
  EXPECT_EQ(RunHost(config), kExitFailure);
  const std::string out = Text(out_);
  EXPECT_NE(out.find("\"observer\":\"first here\""), std::string::npos) << out;
  EXPECT_NE(Text(err_).find("kvora-host: the second observer cannot serve"), std::string::npos);
  EXPECT_TRUE(first.calls.empty());
  EXPECT_EQ(first.stops, 1) << "the one that started is stopped";
  EXPECT_EQ(second.stops, 0);
}

TEST_F(HostSession, WithoutAStarterTheSimulatorIsRefusedInWords) {
  HostConfig config = Config("Inicia 1\nIniciaSerial 100, \"${GPS_PORT}\", 1\n", {});
  // An empty function, while the script still asks for the simulator's port.
  config.startSimulator = nullptr;
  EXPECT_EQ(RunHost(config), kExitFailure);
  EXPECT_NE(Text(err_).find("no simulator can be started here"), std::string::npos);
}

// --log keeps every line the session says, appended to what the file held, and a log that
// cannot be opened ends the session before the receiver is touched.
TEST_F(HostSession, TheLogKeepsEveryLineAndAnUnopenableOneFailsFirst) {
  const std::string log = (dir_ / "session.log").string();
  {
    std::FILE* f = std::fopen(log.c_str(), "w");
    std::fputs("an earlier session\n", f);
    std::fclose(f);
  }
  HostConfig config = Config(
      "Inicia 1\nIniciaSerial 100, \"${GPS_PORT}\", 1\nWaitFix 30\nWait 1\nTermina\nNoSuchCall\n",
      {});
  config.logPath = log;
  // The misspelt call fails the session before anything runs: said in the log as on the terminal.
  EXPECT_EQ(RunHost(config), kExitUsage);
  std::string kept;
  {
    std::FILE* f = std::fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    kept = Text(f);
    std::fclose(f);
  }
  // Matching at position 0 proves that the old line was kept and the session's text was put after
  // it.
  EXPECT_EQ(kept.rfind("an earlier session\nkvora-host session started 20", 0), 0u) << kept;
  EXPECT_NE(kept.find("kvora-host: session:6: "), std::string::npos) << kept;

  // Drops NoSuchCall, leaving five good statements for a second run on the same log.
  config.statements.pop_back();
  ASSERT_EQ(RunHost(config), kExitOk) << Text(err_);
  const std::string out = Text(out_);
  {
    std::FILE* f = std::fopen(log.c_str(), "r");
    kept = Text(f);
    std::fclose(f);
  }
  // Every line of standard output is in the log.
  std::size_t lines = 0;
  // Each line is looked for with its line break, so one that is merely the beginning of a longer
  // log line does not count.
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_NE(kept.find(out.substr(at, end - at + 1)), std::string::npos)
        << out.substr(at, end - at);
    ++lines;
  }
  EXPECT_GT(lines, 3u);

  // The folder does not exist, so the file cannot be created in it.
  config.logPath = (dir_ / "no-such-folder" / "x.log").string();
  EXPECT_EQ(RunHost(config), kExitFailure);
  EXPECT_NE(Text(err_).find("cannot open the log"), std::string::npos);
}

// Typed starts of each shape, and `end` closing whichever is open with its own end code, as they
// reach the file; an end that belongs to another start is refused and stores nothing.
TEST_F(HostSession, TypedStartsOfEachShapeAreEndedWithTheirOwnCodes) {
  // Waits for the IniciaArq call, since features typed earlier would have no file to go to, then
  // pushes its lines in one turn. The queue is shared with the config, through which the session
  // takes them as commands.
  class Typist final : public SessionObserver {
   public:
    explicit Typist(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) {}
    bool Start(double, Announcement&, std::string&) override { return true; }
    void OnEvent(const HostEvent&, double) override {}
    void OnCall(const ControlCall& call, double) override {
      recording = recording || call.kind == CallKind::kIniciaArq;
    }
    void BetweenTicks(double, const StatementRunner&) override {
      if (!recording || typed) return;
      typed = true;
      // The first two pairs give codes 9 and 10, then 17 and 18. The poste opens with 5, so the
      // typed 10 does not fit it and is refused; the last `end` then closes it with 6.
      for (const char* line : {"start line cerca", "end", "start area lote 12", "end",
                               "start poste", "GravaFeicao 10, 3, 0, \"\"", "end"}) {
        queue->Push(line);
      }
    }
    void Stop(double) override {}
    std::shared_ptr<CommandQueue> queue;
    bool recording = false, typed = false;
  };
  auto queue = std::make_shared<CommandQueue>();
  Typist typist(queue);
  const std::string file = (dir_ / "feicoes.pgl").string();
  // The 0 is the mode character joined to the front of the path. Wait 3 leaves time for the typed
  // lines to be carried out before Termina.
  HostConfig config = Config(
      "Inicia 1\n"
      "IniciaSerial 100, \"${GPS_PORT}\", 1\n"
      "WaitFix 30\n"
      "IniciaArq \"0" +
          file +
          "\", 1, 150, 0\n"
          "Wait 3\n"
          "Termina\n",
      {&typist});
  config.commands = queue;
  config.featureHeightCm = 150;
  ASSERT_EQ(RunHost(config), kExitOk) << Text(err_);
  const std::string out = Text(out_);
  EXPECT_NE(out.find("GravaFeicao 10, 3, 0, \"\" -> not done: the open feature is 3 \"poste\", "
                     "started with 5: its end is GravaFeicao 6, 3"),
            std::string::npos)
      << out;

  class Features final : public recording::RecordVisitor {
   public:
    void OnRecord(const recording::Record& r) override {
      if (r.kind == recording::RecordKind::kFeature) {
        got.emplace_back(r.feature.acao, r.feature.contador, r.feature.start);
      }
    }
    // A file that reads with problems fails the test even if the features match.
    void OnProblem(const recording::Problem& p) override { ADD_FAILURE() << p.text; }
    std::vector<std::tuple<int, int, bool>> got;
  } features;
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  recording::ReadSurveyDataFile(bytes, features);
  // Code, counter, and whether it is a start. The counter runs on across shapes, 1 to 3, and an
  // end repeats its start's. The refused 10 with counter 3 must not appear.
  const std::vector<std::tuple<int, int, bool>> want = {
      {9, 1, true}, {10, 1, false}, {17, 2, true}, {18, 2, false}, {5, 3, true}, {6, 3, false}};
  EXPECT_EQ(features.got, want);
}

// --restore-nmea hands the SiRF receiver back in NMEA at 4800 baud once the control has let go
// of it; without it the receiver stays in binary at 38400. The simulator drops what comes at
// the wrong line speed, as a real line garbles it.
TEST_F(HostSession, RestoreNmeaHandsTheSirfReceiverBackAt4800Baud) {
  // The run without restoring has to come first: both write to the same output file, and the
  // sentence from a restoring run would still be found after it.
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "--restore-nmea" : "without it");
    // New for each pass, so no mode or speed carries over, and declared before the config whose
    // lambdas refer to it.
    sim::BackgroundSimulator receiver;
    HostConfig config =
        Config("Inicia 1\nIniciaSerial 100, \"${GPS_PORT}\", 1\nWaitFix 30\nWait 1\nTermina\n", {});
    config.restoreNmea = restore;
    // Replaces the fixture's starter, to set strict line speed and to keep hold of the model for
    // the checks after the run.
    config.startSimulator = [&receiver](std::string_view, bool, std::string& port,
                                        std::string& why) {
      sim::SimulatorSettings s;
      s.kind = sim::DeviceKind::kSirf;
      // The simulated receiver's clock starts at the present time, converted from Unix to GPS
      // milliseconds.
      s.startGpsMs = sim::GpsMsFromUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
      sim::RunOptions run;
      run.strictBaud = true;
      if (!receiver.Start(sim::MakeModel(s), run, why)) return false;
      port = receiver.SlaveName();
      return true;
    };
    // The simulator's loop takes the last bytes within 10 ms; it is looked at once stopped.
    config.stopSimulators = [&receiver] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      receiver.Stop();
    };
    ASSERT_EQ(RunHost(config), kExitOk) << Text(err_);
    // Read only after RunHost has returned and the simulator has been stopped. The cast gives null
    // if the model is of another kind.
    const auto* model = dynamic_cast<const sim::SirfReceiverModel*>(receiver.Model());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->Binary(), !restore);
    EXPECT_EQ(model->BaudRate(), restore ? 4800 : 38400);
    EXPECT_EQ(Text(out_).find("handed back in NMEA at 4800 baud") != std::string::npos, restore)
        << Text(out_);
  }
  // A Garmin receiver has no command for it: said, and the session is not failed for it.
  HostConfig garmin =
      Config("Inicia 2\nIniciaSerial 100, \"${GPS_PORT}\", 1\nWaitFix 30\nTermina\n", {});
  // Matches the 2 given to Inicia in the script. This run uses the fixture's own starter again.
  garmin.sensorType = 2;
  garmin.restoreNmea = true;
  ASSERT_EQ(RunHost(garmin), kExitOk) << Text(err_);
  EXPECT_NE(Text(out_).find("a Garmin receiver cannot be handed back in NMEA by the host"),
            std::string::npos)
      << Text(out_);
}

}  // namespace
}  // namespace kvora::host
