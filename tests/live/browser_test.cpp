// The live page in a real browser against kvora-host and its simulated receiver: what headless
// Chromium draws (read back from the page's DOM), a feature marked from the page and found in
// the survey data file, and the host's pace with fifty clients on it. Screenshots are left in
// the build folder.
#include "tests/live/browser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording/reader.hpp"
#include "tests/e2e/process.hpp"
#include "tests/live/http_client.hpp"

namespace kvora::live {
namespace {

using e2e::Process;
using e2e::ReadBytes;
using e2e::ReadText;
using e2e::TempDir;
using e2e::WaitUntil;
using json = nlohmann::json;

class LivePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(KVORA_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "no browser at " KVORA_CHROMIUM;
    ASSERT_FALSE(dir_.Path().empty());
    std::filesystem::create_directories(KVORA_SCREENSHOT_DIR);
    env_["KVORA_REGISTRY"] = dir_.File("classes.reg");
    env_["KVORA_DATA_DIR"] = dir_.File("data");
    env_["HOME"] = dir_.Path();
    Process regsvr;
    ASSERT_TRUE(regsvr.Start({KVORA_REGSVR, "--silent", KVORA_LIBRARY}, env_,
                             dir_.File("regsvr.out"), dir_.File("regsvr.err")));
    ASSERT_EQ(regsvr.Wait(30), 0) << ReadText(dir_.File("regsvr.err"));
  }

  // Starts kvora-host with the live view; its address once it is printed.
  void StartHost(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {KVORA_HOST, "--http",      "0",
                                     "--json",   "--no-status", "--duration",
                                     "90",       "--record",    dir_.File("survey.pgl")};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(host_.Start(args, env_, dir_.File("host.out"), dir_.File("host.err")));
    ASSERT_TRUE(WaitUntil(20, [&] {
      for (const json& j : Lines()) {
        if (j.contains("live")) {
          url_ = j["live"];
          token_ = j["token"];
          return true;
        }
      }
      return false;
    })) << ReadText(dir_.File("host.err"));
    // "http://127.0.0.1:PORT/#token=..."
    const std::size_t slash = url_.find('/', std::string("http://").size());
    port_ = std::stoi(url_.substr(url_.rfind(':', slash) + 1));
  }

  std::vector<json> Lines() const {
    std::vector<json> out;
    std::istringstream lines(ReadText(dir_.File("host.out")));
    for (std::string line; std::getline(lines, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  json State() const {
    const std::string answer = testing::Exchange(
        port_, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return json::parse(testing::BodyOf(answer), nullptr, false);
  }

  // A browser on the page at `url`, drawn once the document has arrived.
  void OpenPage(testing::Browser& browser, const std::string& url, int width = 1200,
                int height = 800) {
    ASSERT_TRUE(browser.Start(KVORA_CHROMIUM, dir_.File("profile-" + std::to_string(++runs_)),
                              dir_.File("browser.err"), width, height));
    ASSERT_TRUE(browser.Open(url)) << ReadText(dir_.File("browser.err"));
    ASSERT_TRUE(browser.WaitFor("document.body && document.body.hasAttribute('data-seq')", 30));
  }

  static std::string Shot(const std::string& name) {
    return std::string(KVORA_SCREENSHOT_DIR) + "/" + name;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  Process host_;
  std::string url_, token_;
  int port_ = 0;
  int runs_ = 0;
};

TEST_F(LivePageTest, ShowsTheSkyTheFixAGrowingTrackAndTheDepth) {
  StartHost({"--echo-port", "sim"});
  ASSERT_TRUE(WaitUntil(30, [&] {
    const json s = State();
    return s.is_object() && s["status"]["fix"] == "fix" && !s["sky"].empty();
  }));
  testing::Browser browser;
  OpenPage(browser, url_);
  ASSERT_TRUE(browser.WaitFor("+document.getElementById('track').dataset.points >= 2", 20));
  // Markers as many as the latest list (read back to back, in case a new list comes between).
  json markers, sky;
  for (int i = 0; i < 5; ++i) {
    markers = browser.Evaluate("document.querySelectorAll('#sky circle.sat').length");
    sky = State()["sky"];
    if (markers == json(sky.size())) break;
  }
  EXPECT_EQ(markers, json(sky.size()));
  EXPECT_EQ(browser.Evaluate("document.querySelectorAll('#bars rect.bar').length"),
            json(sky.size()));
  EXPECT_EQ(browser.Evaluate("document.getElementById('status-fix').className"), "fix-ok");
  EXPECT_EQ(browser.Evaluate("document.getElementById('status-fix').textContent.split(' ')[0]"),
            "fix");
  EXPECT_EQ(browser.Evaluate("document.getElementById('status-utm').textContent.split(' ')[0]"),
            State()["status"]["zone"]);
  const int before = browser.Evaluate("+document.getElementById('track').dataset.points");
  // The same page, fed by the event stream alone, draws the track further.
  EXPECT_TRUE(browser.WaitFor(
      "+document.getElementById('track').dataset.points >= " + std::to_string(before + 2), 10));
  // A sounder is in use: the depth profile shows, and the status its latest depth.
  EXPECT_EQ(browser.Evaluate("document.getElementById('depth-section').hidden"), false);
  EXPECT_TRUE(browser.WaitFor("+document.getElementById('depth').dataset.samples >= 2", 10));
  EXPECT_EQ(browser.Evaluate("document.getElementById('status-depth').textContent.endsWith(' m')"),
            true);
  EXPECT_TRUE(browser.Screenshot(Shot("live.png")));
}

TEST_F(LivePageTest, FeatureMarkedFromThePageReachesTheSurveyFile) {
  StartHost();
  ASSERT_TRUE(WaitUntil(30, [&] { return State()["status"]["fix"] == "fix"; }));
  auto click = [](testing::Browser& b, const std::string& field, const std::string& value,
                  const std::string& button) {
    b.Evaluate("document.getElementById('" + field + "').value = " + json(value).dump() +
               "; document.getElementById('" + button + "').click(); true");
  };
  const std::string message = "document.getElementById('message').textContent";
  {
    // Without the token the page asks for it and nothing is recorded.
    testing::Browser b;
    OpenPage(b, url_.substr(0, url_.find('#')));
    click(b, "feature-name", "intruder", "start");
    EXPECT_TRUE(b.WaitFor(message + ".includes('token')", 10));
    EXPECT_EQ(b.Evaluate("document.getElementById('token-form').hidden"), false);
  }
  testing::Browser b;
  OpenPage(b, url_);
  click(b, "feature-name", "poste", "start");
  ASSERT_TRUE(b.WaitFor(message + " === 'feature #1 poste started'", 10)) << b.Evaluate(message);
  ASSERT_TRUE(b.WaitFor("document.querySelectorAll('#features tbody tr').length === 1", 10));
  b.Evaluate("document.getElementById('attribute-value').value = 'madeira'; true");
  click(b, "attribute-name", "material", "attribute");
  ASSERT_TRUE(b.WaitFor(message + ".startsWith('attribute material')", 10)) << b.Evaluate(message);
  b.Evaluate("document.getElementById('end').click(); true");
  ASSERT_TRUE(b.WaitFor(message + " === 'feature #1 ended'", 10)) << b.Evaluate(message);
  click(b, "feature-name", "cerca", "start");
  ASSERT_TRUE(b.WaitFor(message + " === 'feature #2 cerca started'", 10)) << b.Evaluate(message);
  // A second start while one is open is refused, and says why.
  click(b, "feature-name", "outro", "start");
  EXPECT_TRUE(b.WaitFor(message + ".includes('(409)')", 10)) << b.Evaluate(message);
  ASSERT_TRUE(b.WaitFor("document.querySelectorAll('#track g.feature').length === 2", 10));
  EXPECT_TRUE(b.Screenshot(Shot("live-feature.png")));
  b.Quit();
  host_.Signal(SIGINT);
  ASSERT_EQ(host_.Wait(30), 0) << ReadText(dir_.File("host.err"));

  struct Collected final : recording::RecordVisitor {
    std::vector<recording::Record> records;
    void OnRecord(const recording::Record& r) override { records.push_back(r); }
    void OnProblem(const recording::Problem&) override {}
  } c;
  const std::vector<std::uint8_t> bytes = ReadBytes(dir_.File("survey.pgl"));
  recording::ReadSurveyDataFile(bytes, c);
  std::vector<std::string> seen;
  auto name = [](const recording::NameField& f) {
    std::string s(f.begin(), f.end());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  for (const recording::Record& r : c.records) {
    if (r.kind == recording::RecordKind::kFeature) {
      seen.push_back(r.feature.start ? "start " + std::to_string(r.feature.contador) + " " +
                                           name(r.feature.feicao)
                                     : "action " + std::to_string(r.feature.acao) + " " +
                                           std::to_string(r.feature.contador));
    } else if (r.kind == recording::RecordKind::kAttribute) {
      seen.push_back("attribute " + std::to_string(r.attribute.contador) + " " +
                     name(r.attribute.atributo) + "=" + name(r.attribute.valor));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start 1 poste", "attribute 1 material=madeira",
                                            "action 6 1", "start 2 cerca"}));
}

// A phone held upright: nothing wider than the screen down to 360 px, and the feature controls
// come first there; a desk's screen keeps the status first.
TEST_F(LivePageTest, APhoneScreenScrollsOnlyDownAndShowsTheFeatureControlsFirst) {
  StartHost();
  ASSERT_TRUE(WaitUntil(30, [&] { return State()["status"]["fix"] == "fix"; }));
  struct Case {
    int width;
    bool featuresFirst;
  };
  for (const Case c : {Case{360, true}, Case{390, true}, Case{1200, false}}) {
    SCOPED_TRACE(c.width);
    testing::Browser browser;
    OpenPage(browser, url_, c.width, 780);
    ASSERT_TRUE(browser.WaitFor("document.getElementById('status-motion') !== null", 20));
    EXPECT_EQ(browser.Evaluate("document.documentElement.scrollWidth <= window.innerWidth"), true)
        << browser.Evaluate("document.documentElement.scrollWidth");
    EXPECT_EQ(
        browser.Evaluate("document.getElementById('features-section').getBoundingClientRect()"
                         ".top < document.getElementById('status').getBoundingClientRect().top"),
        c.featuresFirst);
    browser.Screenshot(Shot("live-" + std::to_string(c.width) + ".png"));
  }
}

// A page open for over an hour of session at 200 times real time, drawing sample by sample,
// through the host's thinning of the older samples: it draws the track, the depth profile and a
// feature exactly as a page opened afterwards does.
TEST_F(LivePageTest, APageFedSampleBySampleDrawsWhatAFreshPageDraws) {
  Process sim;
  ASSERT_TRUE(sim.Start({KVORA_SIM, "sirf", "--time-scale", "200"}, env_, dir_.File("sim.out"),
                        dir_.File("sim.err")));
  std::string pty;
  ASSERT_TRUE(WaitUntil(10, [&] {
    std::istringstream(ReadText(dir_.File("sim.out"))) >> pty;
    return !pty.empty();
  }));
  StartHost({"--port", pty, "--echo-port", "sim"});
  ASSERT_TRUE(WaitUntil(30, [&] { return State()["status"]["fix"] == "fix"; }));
  testing::Browser along;
  OpenPage(along, url_);
  along.Evaluate(
      "document.getElementById('feature-name').value = 'poste';"
      "document.getElementById('start').click(); true");
  ASSERT_TRUE(along.WaitFor("document.querySelectorAll('#track g.feature').length === 1", 10));
  // Two thinnings after the page opened: it has read the document again and drawn on.
  double thinned = 0;
  ASSERT_TRUE(WaitUntil(90, [&] {
    const json t = State()["thinnedUntil"];
    if (!t.is_number()) return false;
    if (thinned == 0) thinned = t;
    return t.get<double>() > thinned;
  }));
  sim.Signal(SIGSTOP);  // the host now adds a sample of no fix every 2 s or so
  testing::Browser fresh;
  OpenPage(fresh, url_);
  const std::string drawn =
      "({seq: document.body.dataset.seq, track: document.getElementById('track').outerHTML,"
      " depth: document.getElementById('depth').outerHTML})";
  json a, b;
  for (int i = 0; i < 50; ++i) {
    a = along.Evaluate(drawn);
    b = fresh.Evaluate(drawn);
    if (a.is_object() && a == b) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(a.is_object());
  // Where two drawings first differ, briefly (they are hundreds of kilobytes).
  auto differs = [](const json& x, const json& y) {
    const std::string p = x.dump(), q = y.dump();
    std::size_t i = 0;
    while (i < p.size() && i < q.size() && p[i] == q[i]) ++i;
    return i == p.size() && i == q.size()
               ? std::string()
               : "at " + std::to_string(i) + ": " + p.substr(i, 80) + " / " + q.substr(i, 80);
  };
  EXPECT_EQ(a["seq"], b["seq"]);
  EXPECT_EQ(differs(a["track"], b["track"]), "");
  EXPECT_EQ(differs(a["depth"], b["depth"]), "");
  EXPECT_NE(a["track"].get<std::string>().find("class=\"feature open\""), std::string::npos);
  // Thinned: fewer points drawn than samples sent.
  const json s = State();
  EXPECT_LT(along.Evaluate("+document.getElementById('track').dataset.points"),
            json(s["samples"].back()[0].get<double>() - s["samples"].front()[0].get<double>()));
  EXPECT_TRUE(along.Screenshot(Shot("live-along.png")));
  EXPECT_TRUE(fresh.Screenshot(Shot("live-fresh.png")));
  sim.Signal(SIGCONT);
}

TEST_F(LivePageTest, FiftyClientsLeaveTheHostOnPace) {
  StartHost();
  ASSERT_TRUE(WaitUntil(30, [&] { return State()["status"]["fix"] == "fix"; }));
  auto fixTimes = [&] {
    std::vector<double> t;
    for (const json& j : Lines()) {
      if (j.value("event", "") == "Sirf" && j.value("report", "") == "fix") t.push_back(j["t"]);
    }
    return t;
  };
  auto worstGap = [](const std::vector<double>& t, std::size_t from) {
    double worst = 0;
    for (std::size_t i = from + 1; i < t.size(); ++i) worst = std::max(worst, t[i] - t[i - 1]);
    return worst;
  };
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::vector<double> quiet = fixTimes();

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] {
      testing::Connection stream(port_);
      if (!stream.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) ++failures;
      while (!stop) {
        stream.Read(0.2);
        if (testing::StatusOf(testing::Exchange(
                port_, "GET /api/state HTTP/1.1\r\nConnection: close\r\n\r\n")) != 200) {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(6));
  stop = true;
  for (std::thread& t : clients) t.join();
  const std::vector<double> busy = fixTimes();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_GT(quiet.size(), 2u);
  ASSERT_GT(busy.size(), quiet.size() + 4);
  // One fix a second: no wait between two grows by more than a tick's worth of slack.
  EXPECT_LT(worstGap(busy, quiet.size() - 1), worstGap(quiet, 0) + 0.15);
  host_.Signal(SIGINT);
  EXPECT_EQ(host_.Wait(30), 0) << ReadText(dir_.File("host.err"));
}

}  // namespace
}  // namespace kvora::live
