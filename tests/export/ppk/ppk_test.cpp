// Post-processing against a base station, with RTKLIB's rnx2rtkp as the engine and the
// simulator's truth as the oracle. One simulated morning: a static base and a stop-and-go rover
// sharing one session's errors (an ionosphere beyond the broadcast model, orbit and clock
// errors), five points and a line, made in model time. The receiver's own fixes are metres off;
// corrected, the points lie within centimetres of the truth with a 1 s base, within half a
// metre with a 30 s base, within a metre code-differential. Bad inputs refuse with one sentence
// and write nothing.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <GeographicLib/LocalCartesian.hpp>
#include <GeographicLib/UTMUPS.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "export/gis/features.hpp"
#include "export/gis/soundings.hpp"
#include "export/gis/track.hpp"
#include "export/report/report.hpp"
#include "sim/nav_file.hpp"
#include "tests/e2e/process.hpp"
#include "tests/export/ppk/simulated_survey.hpp"
#include "tests/export/read_back.hpp"

namespace kvora::exporting {
namespace {

namespace fs = std::filesystem;
using testing::Planned;
using testing::ReadBack;
using testing::ReadFeature;

// Model time zero for receivers, navigation and orbits alike. The tests turn UTC or time of week
// back into model seconds by subtracting it, so moving the start by anything but whole hours
// breaks the minute arithmetic in the track test.
constexpr std::int64_t kStartGpsMs = sim::GpsMsFromUtc(2024, 5, 15, 16, 0, 0);
// The same position stands as text, "-22.87,-43.16,3", in Features and in the table of refusals.
// Change the numbers here and those strings must follow, or every corrected point shifts by the
// difference.
constexpr double kBaseLat = -22.87, kBaseLon = -43.16, kBaseH = 3.0;
// Each feature's pole: its Z is the mark, the corrected antenna less the pole.
constexpr double kPoleM = 2.0;
// Given to the rover, the base and the precise orbits alike. Errors cancel between base and rover
// just because both draw them from this one seed; each receiver's own seed is separate and sets
// what is not shared.
constexpr std::uint64_t kSession = 23;

// The rover: 500 m east and 600 m north of the base, five occupations of 60 s, walks at 1 m/s.
sim::Trajectory RoverPath() {
  // The offsets in metres become degrees through the length of a degree near this latitude: 600 /
  // 110750 is about 0.00542 degrees north and 500 / 102650 about 0.00487 east, which puts the
  // rover some 780 m from the base.
  sim::Trajectory t;
  t.startLatDeg = kBaseLat + 600.0 / 110750.0;
  t.startLonDeg = kBaseLon + 500.0 / 102650.0;
  t.startHeightM = 4.0;
  t.speedMps = 1.0;
  // Each stop is metres east and north of the start, then seconds of standing. The third and
  // fourth share their northing, so the walk between them runs 70 m due east, and the fence is
  // drawn along it.
  t.stops = {{0, 0, 60}, {40, 10, 60}, {80, -30, 60}, {150, -30, 60}, {150, 40, 60}};
  return t;
}

// When the rover arrives at each stop, model seconds.
std::vector<double> Arrivals(const sim::Trajectory& t) {
  // Adds up walking and standing time: each leg is its straight length over the speed, and the
  // arrival is noted before the stop's own duration is added. For RoverPath the arrivals are about
  // 0, 101.2, 217.8, 347.8 and 477.8 s. The speed must not be zero when there are stops.
  std::vector<double> at;
  double e = 0, n = 0, clock = 0;
  for (const sim::Stop& s : t.stops) {
    clock += std::hypot(s.eastM - e, s.northM - n) / t.speedMps;
    at.push_back(clock);
    clock += s.durationS;
    e = s.eastM;
    n = s.northM;
  }
  return at;
}

// Must outlast the last occupation, which begins near 477.8 s and ends near 537.8 s. A longer path
// or longer stops need a larger value here.
constexpr double kDurationS = 560;

// A SiRF receiver on the given path, starting at model time zero. The seed is the receiver's own,
// while the session's errors come from kSession whoever calls; noiseM is the code noise in metres,
// 0 for the carrier-phase cases.
sim::SimulatorSettings Receiver(const sim::Trajectory& path, std::uint64_t seed, double noiseM) {
  sim::SimulatorSettings s;
  s.kind = sim::DeviceKind::kSirf;
  s.trajectory = path;
  s.startGpsMs = kStartGpsMs;
  s.seed = seed;
  s.codeNoiseM = noiseM;
  s.session.seed = kSession;
  return s;
}

// A receiver that stands still: no stops and no speed, so its start is its position for the whole
// run. It serves for the bases and for the rover left on a mark.
sim::Trajectory BaseAt(double lat, double lon) {
  sim::Trajectory t;
  t.startLatDeg = lat;
  t.startLonDeg = lon;
  t.startHeightM = kBaseH;
  t.speedMps = 0;
  return t;
}

// Points 5 s inside each occupation; the line along the walk from the third stop to the fourth.
std::vector<Planned> Plan() {
  // The times come from the same path the simulator follows, so changing a stop moves the planned
  // features with it.
  const sim::Trajectory path = RoverPath();
  const std::vector<double> at = Arrivals(path);
  std::vector<Planned> p;
  const char16_t* names[] = {u"P1", u"P2", u"P3", u"P4", u"P5"};
  for (int k = 0; k < 5; ++k) {
    // Each point is held from 5 to 55 s after arrival, clear of the walk at both ends of the 60 s
    // stop. That makes the 50 s occupation checked later. The pole goes in as whole centimetres,
    // 2.0 m as 200.
    p.push_back({at[k] + 5, at[k] + 55, 5, k + 1, static_cast<int>(kPoleM * 100), names[k]});
  }
  // The third stop ends 60 s after arrival, so the line starts 2 s into the walk and ends 2 s
  // before the fourth arrival: about 279.8 to 345.8 s. No vertex is then taken while the rover
  // stands.
  p.push_back({at[2] + 62, at[3] - 2, 9, 6, static_cast<int>(kPoleM * 100), u"fence"});
  return p;
}

// Degrees and metres, as the simulator places the antenna; an exported Z needs the pole added
// before it is compared with this.
struct Truth {
  double lat, lon, h;  // the antenna
};

// Stop k counts from 0, so P1 is stop 0. Thirty seconds after arrival is the middle of the 60 s
// stand, where rounding in the arrival time cannot put the rover on the move.
Truth StopTruth(int k) {
  const sim::Trajectory path = RoverPath();
  const std::vector<double> at = Arrivals(path);
  const sim::TrajectoryPoint p = sim::PositionAt(path, at[static_cast<std::size_t>(k)] + 30);
  return {p.geodetic.latRad * 180 / M_PI, p.geodetic.lonRad * 180 / M_PI, p.geodetic.heightM};
}

// An offset in metres on local axes, east, north and up. Horizontal leaves the height out; Norm
// takes all three.
struct Enu {
  double e = 0, n = 0, u = 0;
  double Horizontal() const { return std::hypot(e, n); }
  double Norm() const { return std::hypot(e, n, u); }
};

// The truth is the origin of the local frame, so the coordinates that come out are the error
// itself. Longitude comes before latitude here, as x before y in a read feature, and the two are
// swapped back for Forward.
Enu Error(const Truth& truth, double lon, double lat, double h) {
  const GeographicLib::LocalCartesian local(truth.lat, truth.lon, truth.h);
  Enu d;
  local.Forward(lat, lon, h, d.e, d.n, d.u);
  return d;
}

// The first feature of that name outside the "actions" layer, or null. The pointer aims into the
// caller's vector and lasts no longer than it does.
const ReadFeature* Named(const std::vector<ReadFeature>& fs, const std::string& name) {
  for (const ReadFeature& f : fs) {
    if (f.Field("name") == name && f.layer != "actions") return &f;
  }
  return nullptr;
}

// Simulates one morning once for the whole suite and lets each test export it with other options.
// Run exports through RunFeatures, reads the file back and turns P1 to P5 into errors against the
// path the simulator followed. The input files in the shared folder are made before the first test
// and reused, so a test must leave them as they are and give its own files other names. The folder
// exists only between SetUpTestSuite and TearDownTestSuite, and File depends on it.
class PostProcessing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new e2e::TempDir;
    // The rover without code noise, for the carrier-phase cases; noisy.pgl walks the same path
    // with 1 m of it, for the code-differential one.
    testing::WriteFile(File("rover.pgl"),
                       testing::SurveyFile(Receiver(RoverPath(), 31, 0.0), kDurationS, Plan(), 0));
    testing::WriteFile(File("noisy.pgl"),
                       testing::SurveyFile(Receiver(RoverPath(), 32, 1.0), kDurationS, Plan(), 0));
    const sim::Trajectory base = BaseAt(kBaseLat, kBaseLon);
    // The bases run 60 s longer than the rover, 620 s in all, so the survey's last epochs still
    // have base data around them.
    testing::WriteFile(File("base.obs"),
                       testing::BaseRinex(Receiver(base, 41, 0.0), kDurationS + 60, 1, true));
    // The same receiver seed as base.obs, observed every 30 s instead of every second, so the two
    // results can be compared for the effect of the rate.
    testing::WriteFile(File("base30.obs"),
                       testing::BaseRinex(Receiver(base, 41, 0.0), kDurationS + 60, 30));
    testing::WriteFile(File("noisybase.obs"),
                       testing::BaseRinex(Receiver(base, 42, 1.0), kDurationS + 60, 1));
    testing::WriteFile(File("brdc.nav"), sim::NavigationFile(kStartGpsMs, kDurationS, true));
  }
  static void TearDownTestSuite() {
    // The folder is held by a raw pointer because it must outlive single tests; clearing it keeps
    // a stale address from being used after the suite.
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return dir_->File(name); }

  // Takes plain names and places all of them in the suite's folder. An empty base leaves the
  // correction off, which exports the receiver's own fixes; tests that need only correction
  // options take the ppk member of the result and drop the rest.
  static gis::FeaturesOptions Features(const std::string& survey, const std::string& base,
                                       const std::string& output) {
    gis::FeaturesOptions o;
    o.input = File(survey);
    o.output = File(output);
    o.overwrite = true;
    // Any date before the simulated 15 May 2024 serves here.
    o.notBefore = "2024-01-01";
    if (!base.empty()) {
      o.ppk.base = File(base);
      o.ppk.nav = {File("brdc.nav")};
      // The base's true position, so what error remains in a result is not the base's. A test with
      // its base elsewhere must replace this, and one that wants the header's position must clear
      // it.
      o.ppk.basePosition = "-22.87,-43.16,3";
      o.ppk.quiet = true;
    }
    return o;
  }

  // Exports, reads back, and measures each point against the truth.
  struct Measured {
    // Callers look at this first: Run measures whatever it could read back and does not itself
    // stop on a failed export.
    gis::Outcome outcome;
    std::string summary;
    std::vector<ReadFeature> features;
    // One entry for each of the five points in order, missing ones included, so index k is P(k+1).
    std::vector<Enu> errors;  // P1..P5
  };
  // Adds a test failure for a missing point but carries on, so one run reports all the points at
  // once.
  static Measured Run(const gis::FeaturesOptions& o) {
    Measured m;
    std::ostringstream out;
    m.outcome = gis::RunFeatures(o, out);
    m.summary = out.str();
    m.features = ReadBack(o.output);
    for (int k = 0; k < 5; ++k) {
      const ReadFeature* f = Named(m.features, "P" + std::to_string(k + 1));
      if (f == nullptr || f->parts.empty()) {
        ADD_FAILURE() << "P" << k + 1 << " missing\n" << m.summary;
        // Holds the missing point's place so later indexes still match their names; at 99 m on
        // each axis it also fails every upper bound on the error.
        m.errors.push_back({99, 99, 99});
        continue;
      }
      // A point has a single vertex, the first of its first part: x is longitude, y latitude, z
      // height.
      const testing::Xyz p = f->parts[0][0];
      // Z is the mark: the antenna less the feature's pole.
      m.errors.push_back(Error(StopTruth(k), p.x, p.y, p.z + kPoleM));
    }
    return m;
  }

  // The distances from the truth, in the test's log.
  static void Say(const char* what, const Measured& m) {
    // For the reader of the log only; the limits are checked in the tests.
    std::cout << what << ", from the truth:";
    for (std::size_t k = 0; k < m.errors.size(); ++k) {
      std::cout << " P" << k + 1 << " " << m.errors[k].Horizontal() << " m horizontal, "
                << m.errors[k].u << " m up;";
    }
    std::cout << "\n";
  }

  // Static because the suite's set-up and tear-down are static and run outside any one test
  // object.
  static e2e::TempDir* dir_;
};
e2e::TempDir* PostProcessing::dir_ = nullptr;

// Exports the survey uncorrected first, then corrected, so that the second result means something:
// the improvement from metres to centimetres has to come from the base.
TEST_F(PostProcessing, OneSecondBaseFixesEveryPointToCentimetres) {
  // The receiver's own: metres off.
  const Measured raw = Run(Features("rover.pgl", "", "raw.gpkg"));
  ASSERT_EQ(raw.outcome.status, 0) << raw.outcome.error;
  double worst = 0;
  for (const Enu& e : raw.errors) worst = std::max(worst, e.Norm());
  // Guards the rest of the test. If the simulated errors were too small, the centimetre limits
  // below would pass without any correction having worked.
  EXPECT_GT(worst, 3.0) << "the session's errors move the receiver's fixes by metres";
  Say("the receiver's own fixes", raw);

  // A gzip-compressed RINEX 3.04 base, its position from --base-position.
  {
    gzFile gz = gzopen(File("base.obs.gz").c_str(), "wb");
    const std::string text = e2e::ReadText(File("base.obs"));
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    // Closing writes out what zlib still holds and the gzip trailer, so it has to come before the
    // export reads the file.
    gzclose(gz);
  }
  const Measured m = Run(Features("rover.pgl", "base.obs.gz", "fixed.gpkg"));
  ASSERT_EQ(m.outcome.status, 0) << m.outcome.error;
  Say("corrected, 1 s base", m);
  for (int k = 0; k < 5; ++k) {
    const ReadFeature& f = *Named(m.features, "P" + std::to_string(k + 1));
    SCOPED_TRACE("P" + std::to_string(k + 1) + "\n" + m.summary);
    EXPECT_LT(m.errors[static_cast<std::size_t>(k)].Horizontal(), 0.03);
    EXPECT_LT(std::fabs(m.errors[static_cast<std::size_t>(k)].u), 0.05);
    EXPECT_EQ(f.Field("solution"), "fixed");
    // The point is held for 50 s at one epoch a second; the limit leaves room for one epoch lost
    // at an edge. The occupation's length below gets the same second of slack, plus a hundredth
    // for rounding.
    EXPECT_GE(std::stoi(f.Field("epochs")), 49);
    EXPECT_NEAR(std::stod(f.Field("occupation_s")), 50, 1.01);
    EXPECT_LT(std::stod(f.Field("sd_e_m")), 0.02);
    EXPECT_LT(std::stod(f.Field("sd_n_m")), 0.02);
    EXPECT_LT(std::stod(f.Field("sd_u_m")), 0.04);
  }
  // The line's vertices lie on the walk from the third stop to the fourth.
  const ReadFeature* line = Named(m.features, "fence");
  // Both checks must stop the test: the loop below follows the pointer and reads the first part as
  // a line's vertices.
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(line->type, wkbLineString);
  const Truth a = StopTruth(2), b = StopTruth(3);
  // The walk as a vector from the third stop, about 70 m east and nothing north. StopTruth counts
  // from 0, hence 2 and 3.
  const Enu ab = Error(a, b.lon, b.lat, b.h);
  for (const testing::Xyz& v : line->parts[0]) {
    const Enu d = Error(a, v.x, v.y, v.z + kPoleM);
    // The cross product over the walk's length gives the distance to the side of it. With a walk
    // of (70, 0) and a vertex at (35, 0.02), it is (35 * 0 - 0.02 * 70) / 70 = -0.02 m, inside the
    // limit. How far along the walk a vertex lies is not judged.
    const double across = (d.e * ab.n - d.n * ab.e) / ab.Horizontal();
    EXPECT_LT(std::fabs(across), 0.03) << "a vertex " << across << " m off the walk";
  }
  // The summary must name the engine and its version, the mode, where the base position came from,
  // the count by class and the settings used. An engine of another version string fails here even
  // when its positions are good.
  EXPECT_NE(m.summary.find("post-processing: RTKLIB ver.2.4.3"), std::string::npos) << m.summary;
  EXPECT_NE(m.summary.find("kinematic with ambiguity fixing"), std::string::npos) << m.summary;
  EXPECT_NE(m.summary.find("from --base-position"), std::string::npos) << m.summary;
  EXPECT_NE(m.summary.find(" autonomous of "), std::string::npos) << m.summary;
  EXPECT_NE(m.summary.find("pos1-posmode=kinematic"), std::string::npos) << m.summary;
}

TEST_F(PostProcessing, ThirtySecondBaseStaysWithinHalfAMetre) {
  const Measured m = Run(Features("rover.pgl", "base30.obs", "thirty.gpkg"));
  ASSERT_EQ(m.outcome.status, 0) << m.outcome.error;
  Say("corrected, 30 s base", m);
  // The rover still logs every second, so most of its epochs fall between two base epochs; that is
  // why the limit is half a metre in all three axes together and not centimetres.
  for (const Enu& e : m.errors) EXPECT_LT(e.Norm(), 0.5) << m.summary;
  EXPECT_NE(m.summary.find("every 30 s"), std::string::npos) << m.summary;
}

TEST_F(PostProcessing, CodeDifferentialStaysWithinAMetre) {
  // Rover and base each carry 1 m of code noise from different seeds, so it does not cancel
  // between them. Averaging over each point's occupation has to bring the error under a metre.
  gis::FeaturesOptions o = Features("noisy.pgl", "noisybase.obs", "dgps.gpkg");
  o.ppk.mode = "dgps";
  const Measured m = Run(o);
  ASSERT_EQ(m.outcome.status, 0) << m.outcome.error;
  Say("code-differential, 1 m code noise", m);
  for (int k = 0; k < 5; ++k) {
    EXPECT_LT(m.errors[static_cast<std::size_t>(k)].Norm(), 1.0) << m.summary;
    EXPECT_EQ(Named(m.features, "P" + std::to_string(k + 1))->Field("solution"), "dgps");
  }

  // auto with a base 40 km away: too far for carrier phase, so code-differential, and said.
  const double lat = kBaseLat + 0.36;
  // 0.36 degrees of latitude at 110750 m a degree is about 39.9 km. The rover lies 600 m north of
  // the usual base, so it is a little nearer than that.
  testing::WriteFile(File("far40.obs"),
                     testing::BaseRinex(Receiver(BaseAt(lat, kBaseLon), 45, 0.0), 620, 1));
  gis::FeaturesOptions far = Features("rover.pgl", "far40.obs", "far.gpkg");
  // Features fills in the usual base's position, which would be 40 km wrong here.
  far.ppk.basePosition = std::to_string(lat) + "," + std::to_string(kBaseLon) + ",3";
  const Measured f = Run(far);
  ASSERT_EQ(f.outcome.status, 0) << f.outcome.error;
  Say("code-differential, base 40 km away", f);
  EXPECT_NE(f.summary.find("code-differential only"), std::string::npos) << f.summary;
  for (const Enu& e : f.errors) EXPECT_LT(e.Norm(), 1.0) << f.summary;
}

TEST_F(PostProcessing, PreciseOrbitsTakeThePlaceOfTheBroadcast) {
  // Two hours either side of the survey, every 5 minutes: the engine interpolates over hours.
  testing::WriteFile(File("orbits.sp3"),
                     testing::PreciseOrbits(kStartGpsMs - 7200000, kStartGpsMs + 7200000, 300,
                                            sim::SessionErrors{kSession}));
  gis::FeaturesOptions o = Features("rover.pgl", "base.obs", "precise.gpkg");
  // The broadcast file stays in the list beside the orbits; the summary must show that the precise
  // ones were chosen.
  o.ppk.nav = {File("orbits.sp3"), File("brdc.nav")};
  const Measured m = Run(o);
  ASSERT_EQ(m.outcome.status, 0) << m.outcome.error;
  Say("corrected with precise orbits", m);
  EXPECT_NE(m.summary.find("pos1-sateph=precise"), std::string::npos) << m.summary;
  EXPECT_NE(m.summary.find("orbits.sp3: SP3 orbit file"), std::string::npos) << m.summary;
  for (const Enu& e : m.errors) EXPECT_LT(e.Norm(), 0.05) << m.summary;

  // Orbits of the wrong hours do not cover the survey.
  testing::WriteFile(File("early.sp3"),
                     testing::PreciseOrbits(kStartGpsMs - 14400000, kStartGpsMs - 7200000, 300,
                                            sim::SessionErrors{kSession}));
  // These orbits run from four to two hours before the start, 12:00 to 14:00 against a survey that
  // begins at 16:00. Such an input is refused with status 2, while the engine failing on accepted
  // input, further down, gives status 1.
  o.ppk.nav = {File("early.sp3"), File("brdc.nav")};
  o.output = File("early.gpkg");
  std::ostringstream out;
  const gis::Outcome r = gis::RunFeatures(o, out);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.error.find("do not cover"), std::string::npos) << r.error;

  // Orbits the engine cannot use (a satellite count of 0): nothing solved is a failure, not an
  // export of autonomous fixes.
  std::string broken = e2e::ReadText(File("orbits.sp3"));
  // Finds the first line that starts with a plus and a space, the one with the satellite count;
  // lines starting with two pluses do not match.
  const std::size_t plus = broken.find("\n+ ");
  ASSERT_NE(plus, std::string::npos);
  // Starts one past the newline and puts nine characters in place of nine, so the columns after
  // the count stay where an SP3 reader expects them.
  broken.replace(plus + 1, 9, "+    0   ");
  testing::WriteFile(File("broken.sp3"), broken);
  o.ppk.nav = {File("broken.sp3"), File("brdc.nav")};
  o.output = File("broken.gpkg");
  const gis::Outcome b = gis::RunFeatures(o, out);
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.error.find("solved no epoch"), std::string::npos) << b.error;
  EXPECT_FALSE(fs::exists(o.output));
}

TEST_F(PostProcessing, HeaderPositionIsUsedAndSaid) {
  // A CORS file holds the station's published position in its header.
  std::string text = e2e::ReadText(File("base.obs"));
  // A RINEX header label starts after 60 columns of content, so the line begins 60 characters
  // before the label. The three coordinates take 14 columns each, and exactly those 42 are
  // replaced.
  const std::size_t at = text.find("APPROX POSITION XYZ");
  ASSERT_NE(at, std::string::npos);
  double x = 0, y = 0, z = 0;
  GeographicLib::Geocentric::WGS84().Forward(kBaseLat, kBaseLon, kBaseH, x, y, z);
  char line[61];
  std::snprintf(line, sizeof line, "%14.4f%14.4f%14.4f", x, y, z);
  text.replace(at - 60, 42, line);
  testing::WriteFile(File("cors.rnx"), text);
  gis::FeaturesOptions o = Features("rover.pgl", "cors.rnx", "cors.gpkg");
  // With no position given, the one in the header is used. The edit above made it the true one, so
  // centimetres can be asked for again.
  o.ppk.basePosition.clear();
  const Measured m = Run(o);
  ASSERT_EQ(m.outcome.status, 0) << m.outcome.error;
  Say("corrected, base position from the header", m);
  for (const Enu& e : m.errors) EXPECT_LT(e.Norm(), 0.05) << m.summary;
  EXPECT_NE(m.summary.find("from its header's APPROX POSITION XYZ"), std::string::npos)
      << m.summary;
  EXPECT_NE(m.summary.find("give the mark with --base-position"), std::string::npos)
      << "kvora-export wrote it: its header holds the receiver's own mean\n"
      << m.summary;
}

TEST_F(PostProcessing, TrackAndSoundingsCarryEachEpochsClass) {
  gis::TrackOptions t;
  t.input = File("rover.pgl");
  t.output = File("track.gpkg");
  t.overwrite = true;
  t.notBefore = "2024-01-01";
  t.ppk = Features("rover.pgl", "base.obs", "x").ppk;
  std::ostringstream out;
  const gis::Outcome r = gis::RunTrack(t, out);
  ASSERT_EQ(r.status, 0) << r.error;
  std::map<std::string, int> classes;
  const sim::Trajectory path = RoverPath();
  double worst = 0;
  for (const ReadFeature& f : ReadBack(t.output)) {
    // The output has other layers too, and a feature from one of them would upset the count by
    // class.
    if (f.layer != "fixes") continue;
    ++classes[f.Field("solution")];
    // The fix's model time from its UTC time (16:00:00 at model time 0).
    const std::string utc = f.Field("utc");
    // Reads the minutes at position 14 and the seconds from 17: 2024-05-15T16:03:20 gives 3 * 60 +
    // 20 = 200 s. The hour is left out, which holds while the survey starts on the hour and lasts
    // under one.
    const double s = std::stod(utc.substr(14, 2)) * 60 + std::stod(utc.substr(17));
    const sim::TrajectoryPoint p = sim::PositionAt(path, s);
    // The height is the path's constant 4.0 m. These fixes are the antenna itself, so no pole is
    // added here, unlike for the points.
    const Truth truth{p.geodetic.latRad * 180 / M_PI, p.geodetic.lonRad * 180 / M_PI, 4.0};
    if (f.Field("solution") == "fixed") {
      worst =
          std::max(worst, Error(truth, f.parts[0][0].x, f.parts[0][0].y, f.parts[0][0].z).Norm());
    }
  }
  // Without this count the limit on the worst error would also pass with no fixed epoch at all,
  // since worst starts at 0.
  EXPECT_GT(classes["fixed"], 500) << out.str();
  EXPECT_LT(worst, 0.05) << out.str();

  // An echo file as the control writes it: each line at a fix, on the fix's own UTM position.
  survey::Survey s;
  std::string error;
  ASSERT_TRUE(survey::ReadSurveyFile(File("rover.pgl"), {}, s, error)) << error;
  std::string echo = "1500\n0.3\n266\n";
  for (const survey::Fix& f : s.fixes) {
    int zone = 0;
    bool north = false;
    double e = 0, n = 0;
    // Zone 23 is forced, and forced again when the soundings are checked, so both sides compare
    // eastings and northings on one grid.
    GeographicLib::UTMUPS::Forward(f.latDeg, f.lonDeg, zone, north, e, n, 23);
    char line[128];
    // Northing goes before easting in an echo line. The position written is the receiver's own,
    // metres off, so soundings that end up within centimetres of the truth must have been moved by
    // the correction.
    std::snprintf(line, sizeof line, "%.2f, %.2f, %.2f, %.2f, 7.50,\n", f.timeOfWeekS, n, e,
                  f.heightM);
    echo += line;
  }
  testing::WriteFile(File("echo.txt"), echo);
  gis::SoundingsOptions so;
  so.input = File("echo.txt");
  so.output = File("depths.csv");
  so.overwrite = true;
  so.survey = File("rover.pgl");
  so.notBefore = "2024-01-01";
  so.ppk = t.ppk;
  std::ostringstream sout;
  const gis::Outcome sr = gis::RunSoundings(so, sout);
  ASSERT_EQ(sr.status, 0) << sr.error;
  std::map<std::string, int> soundingClasses;
  worst = 0;
  for (const ReadFeature& f : ReadBack(so.output)) {
    ++soundingClasses[f.Field("solution")];
    if (f.Field("solution") != "fixed") continue;
    const double tow = std::stod(f.Field("tow_s"));
    // Takes the start's own second of the week from the sounding's, which leaves model seconds: a
    // sounding 10 s after the start gives 10. It holds because the survey does not cross the end
    // of a GPS week.
    const double seconds = tow - static_cast<double>(kStartGpsMs % sim::kMsPerWeek) / 1000.0;
    const sim::TrajectoryPoint p = sim::PositionAt(path, seconds);
    int zone = 0;
    bool north = false;
    double e = 0, n = 0;
    GeographicLib::UTMUPS::Forward(p.geodetic.latRad * 180 / M_PI, p.geodetic.lonRad * 180 / M_PI,
                                   zone, north, e, n, 23);
    worst = std::max(
        worst, std::hypot(std::stod(f.Field("easting")) - e, std::stod(f.Field("northing")) - n));
  }
  EXPECT_GT(soundingClasses["fixed"], 500) << sout.str();
  EXPECT_LT(worst, 0.05) << sout.str();
}

TEST_F(PostProcessing, FixesTheBaseDoesNotCoverKeepTheReceiversPosition) {
  // A base that stops 200 s into the survey: the engine would carry its last epoch on.
  testing::WriteFile(File("short.obs"),
                     testing::BaseRinex(Receiver(BaseAt(kBaseLat, kBaseLon), 41, 0.0), 200, 1));
  gis::TrackOptions t;
  t.input = File("rover.pgl");
  t.output = File("short.csv");
  t.overwrite = true;
  t.notBefore = "2024-01-01";
  t.ppk = Features("rover.pgl", "short.obs", "x").ppk;
  std::ostringstream out;
  const gis::Outcome r = gis::RunTrack(t, out);
  ASSERT_EQ(r.status, 0) << r.error;
  // A copy with the correction switched off and another output, so the two files differ only by
  // what post-processing did.
  gis::TrackOptions raw = t;
  raw.ppk = {};
  raw.output = File("short-raw.csv");
  std::ostringstream rawOut;
  ASSERT_EQ(gis::RunTrack(raw, rawOut).status, 0);
  const std::vector<ReadFeature> corrected = ReadBack(t.output), own = ReadBack(raw.output);
  // The rows are compared by index below, so both exports must hold the same number of fixes.
  ASSERT_EQ(corrected.size(), own.size());
  std::map<std::string, int> classes;
  for (std::size_t i = 0; i < corrected.size(); ++i) {
    const std::string c = corrected[i].Field("solution");
    ++classes[c];
    if (c != "fixed") {
      // Compared as text: an uncovered fix must come out exactly as without a base, not merely
      // close to it.
      EXPECT_EQ(corrected[i].Field("latitude"), own[i].Field("latitude"));
      EXPECT_EQ(corrected[i].Field("longitude"), own[i].Field("longitude"));
    }
  }
  EXPECT_EQ(classes["fixed"], 200) << out.str();  // one a second of the base
  // The two classes together make up all the rows, so no fix near the base's end slipped into a
  // third class.
  EXPECT_EQ(classes["fixed"] + classes["autonomous"], static_cast<int>(corrected.size()));
  EXPECT_NE(out.str().find("outside the base's time"), std::string::npos) << out.str();
}

// The report's data, as the page embeds it.
nlohmann::json ReportData(const std::string& page) {
  const std::string open = "id=\"report-data\">";
  // Cuts out what lies between the opening tag and the next closing script tag. If either is
  // absent the result is null, and text that does not parse gives a discarded value instead of an
  // exception; neither is an object, which a caller can test.
  const std::size_t a = page.find(open);
  const std::size_t b = page.find("</script>", a);
  if (a == std::string::npos || b == std::string::npos) return {};
  return nlohmann::json::parse(page.substr(a + open.size(), b - a - open.size()), nullptr, false);
}

TEST_F(PostProcessing, ReportShowsCorrectedFeaturesClassesAndAStaticMean) {
  const ppk::Options options = Features("rover.pgl", "base.obs", "x").ppk;
  survey::Survey s;
  std::string error;
  ASSERT_TRUE(survey::ReadSurveyFile(File("rover.pgl"), {}, s, error)) << error;
  ppk::Result result;
  bool usage = false;
  ASSERT_TRUE(ppk::Correct(options, File("rover.pgl"), s, result, error, usage)) << error;
  // Checked on the moving rover first, so that the static case below shows the two are told apart.
  EXPECT_FALSE(ppk::StaticSession(options, result)) << "the rover walks between its stops";
  const nlohmann::json doc = ReportData(report::BuildReport(s, nullptr, "rover.pgl", &result));
  ASSERT_TRUE(doc.is_object());
  // The five points and the fence.
  ASSERT_EQ(doc["corrected"].size(), 6u);
  std::map<std::string, nlohmann::json> byName;
  for (const nlohmann::json& f : doc["corrected"]) byName[f["name"]] = f;
  EXPECT_FALSE(byName["fence"].contains("e")) << "a line's mean is no place";
  for (int k = 0; k < 5; ++k) {
    const nlohmann::json& f = byName["P" + std::to_string(k + 1)];
    SCOPED_TRACE(f.dump());
    EXPECT_EQ(f["solution"], "fixed");
    const Truth t = StopTruth(k);
    int zone = 0;
    bool north = false;
    double e = 0, n = 0;
    GeographicLib::UTMUPS::Forward(t.lat, t.lon, zone, north, e, n, 23);
    EXPECT_LT(std::hypot(f["e"].get<double>() - e, f["n"].get<double>() - n), 0.03);
    EXPECT_LT(f["sdE"].get<double>(), 0.02);
    EXPECT_GE(f["epochs"].get<int>(), 49);
  }
  std::map<std::string, int> classes;
  for (const nlohmann::json& r : doc["solutions"]) ++classes[r[2].get<std::string>()];
  // Stricter than in the track test: with a base that covers the whole survey, every single fix
  // has to be fixed.
  EXPECT_EQ(classes["fixed"], static_cast<int>(s.fixes.size()));
  bool said = false;
  for (const nlohmann::json& row : doc["summary"]) {
    said = said || (row[0] == "post-processing" &&
                    row[1].get<std::string>().find("RTKLIB") != std::string::npos);
    // A mean over a rover that moved would be no position, so the row must be absent here; the
    // stationary file below must have it.
    EXPECT_NE(row[0], "static session");
  }
  EXPECT_TRUE(said);

  // A receiver left on a mark: the session's mean and its scatter.
  sim::Trajectory mark = BaseAt(kBaseLat + 0.002, kBaseLon + 0.003);
  // No features are planned, so the result rests on the session's mean alone. The mark lies about
  // 220 m north and 310 m east of the base, and the file holds 300 s.
  testing::WriteFile(File("static.pgl"), testing::SurveyFile(Receiver(mark, 51, 0.0), 300, {}, 0));
  survey::Survey st;
  ASSERT_TRUE(survey::ReadSurveyFile(File("static.pgl"), {}, st, error)) << error;
  ppk::Result still;
  ASSERT_TRUE(ppk::Correct(options, File("static.pgl"), st, still, error, usage)) << error;
  ASSERT_TRUE(ppk::StaticSession(options, still));
  // The mean is optional, and the check stops the test before it is read.
  ASSERT_TRUE(still.session);
  EXPECT_LT(Error({mark.startLatDeg, mark.startLonDeg, mark.startHeightM}, still.session->lonDeg,
                  still.session->latDeg, still.session->heightM)
                .Norm(),
            0.02);
  const nlohmann::json sd =
      ReportData(report::BuildReport(st, nullptr, "static.pgl", &still, true));
  std::string row;
  // The text stays empty when there is no such row, and then both searches below fail.
  for (const nlohmann::json& r : sd["summary"]) {
    if (r[0] == "static session") row = r[1];
  }
  EXPECT_NE(row.find("fixed epochs"), std::string::npos) << row;
  EXPECT_NE(row.find("scatter E"), std::string::npos) << row;
}

// The engine's epochs in another order than time's (as a backward run writes them), and again
// out of place with a poorer class and another position: the fixes get what a forward run
// gives them, each from the best class met at its time.
TEST_F(PostProcessing, SolutionsInAnyOrderJoinAsInTimeOrder) {
  const std::string engine = File("backward-engine");
  // Stands in for the engine by running it and rewriting its solution file: the header lines
  // first, then the epochs reversed, then each epoch once more with 0.001 degrees (about 111 m)
  // added to the latitude and quality 4. The fourth argument is taken for the solution file, so
  // the order in which the engine is given its arguments matters. A failed run passes its status
  // on.
  testing::WriteFile(engine, std::string(R"(#!/bin/sh
rnx2rtkp "$@" || exit $?
pos="$4"
grep '^%' "$pos" > "$pos.in"
grep -v '^%' "$pos" | tac >> "$pos.in"
grep -v '^%' "$pos" | awk '{ $3 = $3 + 0.001; $6 = 4; print }' >> "$pos.in"
mv "$pos.in" "$pos"
)"));
  // The script is started as a program, so it needs the right to execute.
  fs::permissions(engine, fs::perms::owner_all);
  const ppk::Options forward = Features("rover.pgl", "base.obs", "x").ppk;
  ppk::Options backward = forward;
  backward.engine = engine;
  std::string error;
  bool usage = false;
  survey::Survey a, b;
  ASSERT_TRUE(survey::ReadSurveyFile(File("rover.pgl"), {}, a, error)) << error;
  // Each run gets its own copy of the same survey, because the fixes are compared after both
  // corrections.
  b = a;
  ppk::Result ra, rb;
  ASSERT_TRUE(ppk::Correct(forward, File("rover.pgl"), a, ra, error, usage)) << error;
  ASSERT_TRUE(ppk::Correct(backward, File("rover.pgl"), b, rb, error, usage)) << error;
  EXPECT_EQ(ra.fixClass, rb.fixClass);
  EXPECT_GT(ra.counts[ppk::SolutionClass::kFixed], 500u);
  EXPECT_EQ(ra.counts, rb.counts);
  ASSERT_EQ(a.fixes.size(), b.fixes.size());
  for (std::size_t i = 0; i < a.fixes.size(); ++i) {
    // Exact equality is meant: both runs choose among the same solution lines, so even the last
    // digit has to agree. One poorer epoch let through would show as a shift of about 111 m.
    EXPECT_EQ(a.fixes[i].latDeg, b.fixes[i].latDeg) << i;
    EXPECT_EQ(a.fixes[i].heightM, b.fixes[i].heightM) << i;
  }
  ASSERT_EQ(ra.occupations.size(), rb.occupations.size());
  for (std::size_t k = 0; k < ra.occupations.size(); ++k) {
    // An occupation may have no result. Both runs must agree on which ones do before the values
    // are read.
    ASSERT_EQ(ra.occupations[k].has_value(), rb.occupations[k].has_value());
    if (!ra.occupations[k]) continue;
    EXPECT_EQ(ra.occupations[k]->latDeg, rb.occupations[k]->latDeg);
    EXPECT_EQ(ra.occupations[k]->sdEastM, rb.occupations[k]->sdEastM);
    EXPECT_EQ(ra.occupations[k]->epochs, rb.occupations[k]->epochs);
  }
  // The lines but the first, which names the engine run.
  ASSERT_FALSE(ra.lines.empty());
  EXPECT_EQ(std::vector(ra.lines.begin() + 1, ra.lines.end()),
            std::vector(rb.lines.begin() + 1, rb.lines.end()));
}

// The readers on files as other programs write them: a CORS station's RINEX 2.11 with nine
// observation types (two lines a satellite, a continued satellite list), a mixed RINEX 3.04, a
// broadcast file, an SP3 orbit file, a clock file, and a solution.
TEST(PostProcessingInputs, ReadWhatOtherProgramsWrite) {
  const std::string dir = KVORA_PPK_CORPUS;
  std::string error;
  ppk::GpsSeconds noon = 0;
  // Noon on the day of the sample files, from which their times below are counted.
  ASSERT_TRUE(ppk::GpsFromCivil(2024, 5, 15, 12, 0, 0, noon));

  ppk::ObservationFile o;
  ASSERT_TRUE(ppk::ReadObservationFile(dir + "/obs211.rnx", "obs211.rnx", o, error)) << error;
  EXPECT_DOUBLE_EQ(o.version, 2.11);
  EXPECT_EQ(o.marker, "RIO1");
  EXPECT_EQ(o.receiver, "TRIMBLE NETR9");
  EXPECT_EQ(o.program, "teqc  2019Feb25");
  ASSERT_TRUE(o.approxPosition);
  EXPECT_DOUBLE_EQ((*o.approxPosition)[0], 4283637.6891);
  EXPECT_DOUBLE_EQ(o.antennaHeightM, 0.008);
  EXPECT_DOUBLE_EQ(o.intervalS, 30);
  EXPECT_TRUE(o.hasGps);
  EXPECT_EQ(o.epochs, 3u);
  // Three epochs 30 s apart: noon, 30 s and 60 s after it.
  EXPECT_DOUBLE_EQ(o.first, noon);
  EXPECT_DOUBLE_EQ(o.last, noon + 60);

  // Read into the same object as the file before, so a value left over from the first file, such
  // as its 30 s interval or three epochs, would fail the checks.
  ASSERT_TRUE(ppk::ReadObservationFile(dir + "/obs304.rnx", "obs304.rnx", o, error)) << error;
  EXPECT_DOUBLE_EQ(o.version, 3.04);
  EXPECT_DOUBLE_EQ(o.antennaHeightM, 1.5);
  EXPECT_DOUBLE_EQ(o.intervalS, 1) << "no INTERVAL: the most common step";
  EXPECT_TRUE(o.hasGps);
  EXPECT_EQ(o.epochs, 4u);
  EXPECT_DOUBLE_EQ(o.last, noon + 3);

  struct Nav {
    const char* file;
    ppk::NavKind kind;
    double fromS, toS;  // from noon
    std::size_t records;
  };
  // The single broadcast record counts for two hours either side of noon. The other two start at
  // midnight, 43200 s before noon, and span their three epochs: 1800 s at 15 minute steps and 600
  // s at 5 minute steps.
  for (const Nav& n : {Nav{"nav211.rnx", ppk::NavKind::kBroadcast, -7200, 7200, 1},
                       Nav{"orbit.sp3", ppk::NavKind::kSp3, -43200, -43200 + 1800, 3},
                       Nav{"clock.clk", ppk::NavKind::kClock, -43200, -43200 + 600, 3}}) {
    SCOPED_TRACE(n.file);
    ppk::NavFile nav;
    ASSERT_TRUE(ppk::ReadNavFile(dir + "/" + n.file, n.file, nav, error)) << error;
    EXPECT_EQ(nav.kind, n.kind);
    EXPECT_DOUBLE_EQ(nav.from, noon + n.fromS);
    EXPECT_DOUBLE_EQ(nav.to, noon + n.toS);
    EXPECT_EQ(nav.records, n.records);
  }

  ppk::PosFile pos;
  ASSERT_TRUE(ppk::ParsePosFile(e2e::ReadText(dir + "/solution.pos"), pos, error)) << error;
  EXPECT_EQ(pos.program, "RTKLIB ver.2.4.3 b34");
  ASSERT_EQ(pos.epochs.size(), 2u);
  EXPECT_EQ(ppk::ClassOfQuality(pos.epochs[0].quality), ppk::SolutionClass::kFixed);
  EXPECT_EQ(ppk::ClassOfQuality(pos.epochs[1].quality), ppk::SolutionClass::kDgps);
  EXPECT_DOUBLE_EQ(pos.epochs[1].sdUpM, 0.8);
  // A solution line whose numbers are not finite makes the whole parse fail, so such a value never
  // reaches a position.
  EXPECT_FALSE(ppk::ParsePosFile("2314 316819.000 nan\n", pos, error));
}

// Every refusal: one sentence that says what is wrong, and no output.
TEST_F(PostProcessing, BadInputsRefuseAndWriteNothing) {
  const sim::SimulatorSettings later = [] {
    sim::SimulatorSettings s = Receiver(BaseAt(kBaseLat, kBaseLon), 41, 0.0);
    // Three hours in milliseconds, which starts this base at 19:00, long after the survey has
    // ended.
    s.startGpsMs = kStartGpsMs + 3 * 3600 * 1000;
    return s;
  }();
  testing::WriteFile(File("late.obs"), testing::BaseRinex(later, 300, 1));
  // 0.54 degrees is about 59.8 km, and the rover starts 600 m nearer, hence the 59 km in the
  // expected sentence. In the same way 5.4 degrees gives about 598 km and the expected 597.
  testing::WriteFile(
      File("far60.obs"),
      testing::BaseRinex(Receiver(BaseAt(kBaseLat + 0.54, kBaseLon), 43, 0), 620, 1));
  testing::WriteFile(File("far600.obs"),
                     testing::BaseRinex(Receiver(BaseAt(kBaseLat + 5.4, kBaseLon), 44, 0), 620, 1));
  // Two days before the survey, so the refusal has to name 2024-05-13.
  testing::WriteFile(File("old.nav"),
                     sim::NavigationFile(kStartGpsMs - 2 * 86400 * 1000LL, 3600, true));
  testing::WriteFile(File("notes.txt"), std::string("base station notes\nnothing else\n"));
  testing::WriteFile(
      File("base.crx"),
      std::string(
          "1.0                 COMPACT RINEX FORMAT                    CRINEX VERS   / TYPE\n"));

  struct Case {
    const char* legend;
    // Empty means not given: no navigation file at all, the position from the base's header, or
    // the default engine.
    std::string base, nav, mode, position, engine;
    // 2 where the inputs or options are refused, 1 where they are good but the engine cannot be
    // run.
    int status;
    // Each of these has to appear in the error, so a case can ask both for what is wrong and for
    // the way out.
    std::vector<std::string> said;
  };
  const std::string pos = "-22.87,-43.16,3";
  const std::vector<Case> cases = {
      {"base three hours later",
       "late.obs",
       "brdc.nav",
       "auto",
       pos,
       "",
       2,
       {"do not overlap", "16:00:", "19:00:"}},
      {"base 60 km away for carrier phase",
       "far60.obs",
       "brdc.nav",
       "kinematic",
       "",
       "",
       2,
       {"59 km from the survey", "within 20 km", "--mode dgps"}},
      {"base 600 km away",
       "far600.obs",
       "brdc.nav",
       "auto",
       "",
       "",
       2,
       {"597 km from the survey", "500 km"}},
      {"navigation of another day",
       "base.obs",
       "old.nav",
       "auto",
       pos,
       "",
       2,
       {"do not cover", "2024-05-13"}},
      {"a navigation file as the base",
       "brdc.nav",
       "brdc.nav",
       "auto",
       pos,
       "",
       2,
       {"navigation file", "--base takes"}},
      {"a text file as the base",
       "notes.txt",
       "brdc.nav",
       "auto",
       pos,
       "",
       2,
       {"not a RINEX file"}},
      {"a Hatanaka-compressed base",
       "base.crx",
       "brdc.nav",
       "auto",
       pos,
       "",
       2,
       {"Hatanaka", "crx2rnx"}},
      {"observations as navigation",
       "base.obs",
       "base.obs",
       "auto",
       pos,
       "",
       2,
       {"observations", "--nav takes"}},
      {"no navigation file", "base.obs", "", "auto", pos, "", 2, {"--nav"}},
      {"a bad base position",
       "base.obs",
       "brdc.nav",
       "auto",
       "north",
       "",
       2,
       {"--base-position takes LAT,LON,H"}},
      {"no engine installed",
       "base.obs",
       "brdc.nav",
       "auto",
       pos,
       "/nonexistent/rnx2rtkp",
       1,
       {"not installed", "rtklib"}},
  };
  // A Garmin capture is dated by its packets' day count, whatever --not-before says, so the
  // base still overlaps it and it is corrected.
  {
    sim::SimulatorSettings g = Receiver(RoverPath(), 33, 0.0);
    g.kind = sim::DeviceKind::kGarmin;
    testing::WriteFile(File("garmin.bin"), testing::ModelBytes(g, 300));
    gis::TrackOptions t;
    t.input = File("garmin.bin");
    t.output = File("garmin.gpkg");
    // Years after the simulated day. If this date had a say for a Garmin capture, the base would
    // no longer overlap it and the export would be refused.
    t.notBefore = "2030-01-01";
    t.ppk = Features("rover.pgl", "base.obs", "x").ppk;
    std::ostringstream out;
    const gis::Outcome r = gis::RunTrack(t, out);
    EXPECT_EQ(r.status, 0) << r.error;
    // The leading space matters: without it, 10 autonomous fixes would match as well.
    EXPECT_NE(out.str().find(" 0 autonomous"), std::string::npos) << out.str();
  }

  // Working folders go to a folder of this test's own, to be seen empty afterwards.
  const std::string work = File("work");
  fs::create_directory(work);
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied before the variable is set, since the pointer from getenv may no longer hold the old
  // value afterwards. The pointer itself is kept only to tell whether the variable was set at all.
  const std::string saved = tmpdir != nullptr ? tmpdir : "";
  ::setenv("TMPDIR", work.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    gis::FeaturesOptions o = Features("rover.pgl", c.base, "refused.gpkg");
    // All cases share this output name, and each must leave it absent, so no case finds a file
    // made by the one before.
    o.overwrite = false;
    o.ppk.nav = c.nav.empty() ? std::vector<std::string>{} : std::vector{File(c.nav)};
    o.ppk.mode = c.mode;
    o.ppk.basePosition = c.position;
    if (!c.engine.empty()) o.ppk.engine = c.engine;
    std::ostringstream out;
    const gis::Outcome r = gis::RunFeatures(o, out);
    EXPECT_EQ(r.status, c.status) << r.error;
    for (const std::string& s : c.said) EXPECT_NE(r.error.find(s), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(o.output));
  }
  // Put back as it was, set or unset, so tests that run later in this process do not inherit this
  // folder.
  if (tmpdir != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // Nothing of the working folders is left behind.
  EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
}  // namespace kvora::exporting
