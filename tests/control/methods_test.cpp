// The control's set-up and stop methods: defaults, the interval rule, sensor types and pVal,
// the stop order, the window and timer, and the mended faults of Inicia and the repeated
// IniciaSerial / IniciaEcho / IniciaArqEcho / IniciaArq calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/control/control_fixture.hpp"

namespace kvora::control::test {
namespace {

using platform::IsOpenHandle;
using platform::kInvalidHandleValue;

using Methods = ControlTest;

TEST_F(Methods, PegaVersaoGives1201BeforeAndAfterInicia) {
  std::int32_t v = 0;
  control_->PegaVersao(&v);
  EXPECT_EQ(v, 1201);
  control_->Inicia(1);
  v = 0;
  EXPECT_EQ(control_->PegaVersao(&v), kStatusOk);
  EXPECT_EQ(v, 1201);
}

TEST_F(Methods, IniciaSerialAppliesTheIntervalRule) {
  control_->Inicia(7);  // no receiver: no port, no wait
  EXPECT_EQ(S().recordInterval, 1);
  struct Step {
    std::int32_t requested;
    std::int32_t want;
  };
  const Step steps[] = {{7, 1}, {10, 10}, {0, 10}, {3, 3}, {0, 3}, {-1, 1}, {6, 6}, {11, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.requested);
    std::int32_t pVal = -1;
    control_->IniciaSerial(0, u"/dev/ttyS0", step.requested, &pVal);
    EXPECT_EQ(S().recordInterval, step.want);
  }
}

TEST_F(Methods, PValReportsTheReceiverSetUp) {
  // Garmin: an open port is an accepted receiver, after 1.5 s.
  const std::int64_t t0 = clock_.MonotonicMs();
  EXPECT_EQ(Start(2), 1);
  EXPECT_EQ(clock_.MonotonicMs() - t0, 1500);
  EXPECT_TRUE(control_->TimerRunning());
  EXPECT_EQ(S().gpsActive, 1);

  // Another sensor type repeats the last outcome and opens nothing.
  const int opens = gps_.OpenCount();
  EXPECT_EQ(Start(7), 1);
  EXPECT_EQ(gps_.OpenCount(), opens);

  // A port that does not open gives 0 after the box, also after a success; the timer runs.
  gps_.FailOpen(ENOENT);
  EXPECT_EQ(Start(2), 0);
  ASSERT_EQ(presenter_.Boxes().size(), 1u);
  EXPECT_EQ(presenter_.Boxes()[0].text, u"Porta serial ja esta em uso.");
  EXPECT_TRUE(control_->TimerRunning());
  EXPECT_EQ(S().gpsPort, 0u);
  EXPECT_EQ(Start(0), 0);
}

TEST_F(Methods, PValIsZeroWhenNoSetUpEverRan) { EXPECT_EQ(Start(7), 0); }

TEST_F(Methods, SirfReceiverAnsweringItsVersionIsAccepted) {
  AnswerSirfPolls("220.006.000");
  EXPECT_EQ(Start(1), 1);
  EXPECT_EQ(S().firmware231, 0);
  EXPECT_EQ(gps_.Baud(), 38400u);
  AnswerSirfPolls("9.9");
  EXPECT_EQ(Start(1), 0);
}

TEST_F(Methods, TipoCoordComandoAIsStoredUnchecked) {
  control_->put_TipoCoordComando_A(2);
  control_->Inicia(1);
  std::int32_t v = -1;
  control_->get_TipoCoordComando_A(&v);
  EXPECT_EQ(v, COORDS_XYZ);
  control_->put_TipoCoordComando_A(5);
  control_->get_TipoCoordComando_A(&v);
  EXPECT_EQ(v, 5);
}

TEST_F(Methods, IniciaAfterDatumClearsTheTranslationOnly) {
  control_->Datum(6000, 200, 4100, 6378388, 297000000);
  EXPECT_EQ(S().datumDx, 60.0);
  EXPECT_EQ(S().datumDy, 2.0);
  EXPECT_EQ(S().datumDz, 41.0);
  EXPECT_EQ(S().datumA, 6378388.0);
  EXPECT_DOUBLE_EQ(S().datumF, 1.0 / 297.0);
  control_->Inicia(1);
  EXPECT_EQ(S().datumDx, 0.0);
  EXPECT_EQ(S().datumDy, 0.0);
  EXPECT_EQ(S().datumDz, 0.0);
  EXPECT_EQ(S().datumA, 6378388.0);
  EXPECT_DOUBLE_EQ(S().datumF, 1.0 / 297.0);

  control_->Datum(0, 0, 0, 6378137, 0);
  EXPECT_EQ(S().datumF, 0.0);
}

// A file system whose files report their closing, so that a test sees the order of events.
class WatchedFileSystem final : public platform::FileSystem {
 public:
  WatchedFileSystem(platform::FileSystem& inner, std::function<void(std::string_view)> onClose)
      : inner_(inner), onClose_(std::move(onClose)) {}
  platform::Opened<platform::File> CreateForWriting(std::string_view path,
                                                    platform::ParentFolders parents) override {
    platform::Opened<platform::File> f = inner_.CreateForWriting(path, parents);
    if (f) f.object = std::make_unique<File>(std::move(f.object), std::string(path), onClose_);
    return f;
  }

 private:
  class File final : public platform::File {
   public:
    File(std::unique_ptr<platform::File> inner, std::string path,
         std::function<void(std::string_view)>& onClose)
        : inner_(std::move(inner)), path_(std::move(path)), onClose_(onClose) {}
    platform::IoResult Append(const void* b, std::size_t n) override {
      return inner_->Append(b, n);
    }
    int Sync() override { return inner_->Sync(); }
    int Close() override {
      onClose_(path_);
      return inner_->Close();
    }

   private:
    std::unique_ptr<platform::File> inner_;
    std::string path_;
    std::function<void(std::string_view)>& onClose_;
  };

  platform::FileSystem& inner_;
  std::function<void(std::string_view)> onClose_;
};

TEST_F(Methods, TerminaStopsTheTimerClosesThePortThenTheFiles) {
  std::vector<std::string> log;
  WatchedFileSystem watched(files_, [&](std::string_view path) {
    log.push_back(std::string(path) + (gps_.IsOpen() ? " while port open" : ""));
    if (control_->TimerRunning()) log.push_back("timer still running");
  });
  ControlEnvironment env = Environment();
  env.fileSystem = &watched;
  control_ = std::make_unique<ComKVORAc>(env);

  Start(2);
  control_->IniciaArq(u"1/survey/a.pgl", 1, 0, 0);
  EXPECT_EQ(control_->Termina(), kStatusOk);
  EXPECT_FALSE(control_->TimerRunning());
  EXPECT_EQ(S().gpsPort, kInvalidHandleValue);
  EXPECT_FALSE(gps_.IsOpen());
  EXPECT_EQ(log, (std::vector<std::string>{"/survey/a.pgl", "/data/dados/teste.pgl"}));
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 1);

  // Nothing runs and nothing is open: a second Termina has nothing to do.
  control_->Termina();
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(gps_.CloseCount(), 1);
}

TEST_F(Methods, IniciaWhileRunningStopsEverythingFirst) {
  Start(2);
  std::int32_t pVal = -1;
  control_->IniciaEcho(u"/dev/ttyS1", 150, 1480, &pVal);
  ASSERT_EQ(pVal, 1);
  control_->IniciaArq(u"1/survey/a.pgl", 1, 0, 0);
  control_->IniciaArqEcho(u"/survey/a.txt", 0);

  control_->Inicia(2);
  EXPECT_FALSE(control_->TimerRunning());
  EXPECT_FALSE(gps_.IsOpen());
  EXPECT_FALSE(echo_.IsOpen());
  for (const char* path : {"/survey/a.pgl", "/data/dados/teste.pgl", "/survey/a.txt"}) {
    EXPECT_FALSE(files_.IsOpen(path)) << path;
  }
  EXPECT_EQ(S().gpsPort, 0u);
  EXPECT_EQ(S().echoPort, 0u);
  EXPECT_EQ(S().soundSpeed, 1500);

  // No tick comes any more, and the port opens again at the next start.
  const std::int32_t ticks = S().ticksSinceFix;
  loop_.RunFor(1000);
  EXPECT_EQ(S().ticksSinceFix, ticks);
  EXPECT_EQ(Start(2), 1);
  EXPECT_TRUE(presenter_.Boxes().empty());
}

TEST_F(Methods, RepeatedStartsCloseTheirEarlierPortsAndFiles) {
  for (std::int32_t sensor : {1, 2}) {
    SCOPED_TRACE(sensor);
    AnswerSirfPolls();
    EXPECT_EQ(Start(sensor), 1);
    std::int32_t again = -1;
    control_->IniciaSerial(150, u"/dev/ttyS0", 1, &again);
    EXPECT_EQ(again, 1);  // the control's own port no longer stands in the way
  }
  std::int32_t first = -1;
  std::int32_t second = -1;
  control_->IniciaEcho(u"/dev/ttyS1", 0, 1500, &first);
  control_->IniciaEcho(u"/dev/ttyS1", 0, 1500, &second);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(echo_.CloseCount(), 1);
  EXPECT_TRUE(presenter_.Boxes().empty());

  control_->IniciaArqEcho(u"/survey/a.txt", 0);
  control_->IniciaArqEcho(u"/survey/b.txt", 0);
  EXPECT_FALSE(files_.IsOpen("/survey/a.txt"));
  EXPECT_EQ(files_.Text("/survey/a.txt"), "1500\n0.00\n0\n");
  EXPECT_TRUE(files_.IsOpen("/survey/b.txt"));

  control_->IniciaArq(u"1/survey/a.pgl", 1, 0, 0);
  control_->IniciaArq(u"1/survey/b.pgl", 1, 0, 0);
  EXPECT_FALSE(files_.IsOpen("/survey/a.pgl"));
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 1);
  EXPECT_TRUE(files_.IsOpen("/survey/b.pgl"));
  EXPECT_TRUE(files_.IsOpen("/data/dados/teste.pgl"));
  EXPECT_TRUE(files_.IsOpen("/survey/b.txt"));  // the echo file is not the recording's to close
}

TEST_F(Methods, AControlNeverActivatedMakesItsWindowOnTheThreadsLoop) {
  EXPECT_EQ(control_->Window(), 0u);
  Start(7);
  EXPECT_EQ(control_->Loop(), &loop_);
  EXPECT_TRUE(loop_.IsWindow(control_->Window()));
  loop_.RunFor(1000);
  EXPECT_EQ(S().ticksSinceFix, 10);

  // The host activates it on its own loop: the window moves and the timer goes with it.
  platform::MessageLoop host(clock_);
  const platform::WindowId old = control_->Window();
  control_->Activate(host);
  EXPECT_FALSE(loop_.IsWindow(old));
  host.RunFor(500);
  EXPECT_EQ(S().ticksSinceFix, 15);

  control_->Deactivate();
  host.RunFor(500);
  EXPECT_EQ(S().ticksSinceFix, 15);
  control_->Activate(host);  // acquisition resumes
  host.RunFor(500);
  EXPECT_EQ(S().ticksSinceFix, 20);
  control_.reset();  // before the host's loop goes
}

TEST_F(Methods, TheEnvironmentsLoopIsUsedWhenGiven) {
  platform::MessageLoop other(clock_);
  ControlEnvironment env = Environment();
  env.messageLoop = &loop_;  // not the newest loop of the thread
  control_ = std::make_unique<ComKVORAc>(env);
  Start(7);
  EXPECT_EQ(control_->Loop(), &loop_);
  control_.reset();
}

TEST_F(Methods, DestroyingTheControlStopsAndClosesEverything) {
  Start(2);
  std::int32_t pVal = -1;
  control_->IniciaEcho(u"/dev/ttyS1", 0, 1500, &pVal);
  control_->IniciaArq(u"1/survey/a.pgl", 1, 0, 0);
  control_->IniciaArqEcho(u"/survey/a.txt", 0);
  const platform::WindowId window = control_->Window();
  control_.reset();
  EXPECT_FALSE(loop_.IsWindow(window));
  EXPECT_FALSE(gps_.IsOpen());
  EXPECT_FALSE(echo_.IsOpen());
  EXPECT_FALSE(files_.IsOpen("/survey/a.pgl"));
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 1);
  EXPECT_FALSE(files_.IsOpen("/survey/a.txt"));
  EXPECT_FALSE(files_.IsOpen("/data/dados/teste.pgl"));
}

TEST_F(Methods, NullOutParametersAreIgnored) {
  EXPECT_EQ(control_->PegaVersao(nullptr), kStatusOk);
  EXPECT_EQ(control_->get_TipoCoordComando_A(nullptr), kStatusOk);
  control_->Inicia(2);
  EXPECT_EQ(control_->IniciaSerial(0, u"/dev/ttyS0", 1, nullptr), kStatusOk);
  EXPECT_EQ(control_->IniciaEcho(u"/dev/ttyS1", 0, 1500, nullptr), kStatusOk);
}

}  // namespace
}  // namespace kvora::control::test
