// The host's own parts: the session script, the datum table, the calls the options make, the
// events as the sink receives them, the status line, and the port and file checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/checks.hpp"
#include "host/control_calls.hpp"
#include "host/datums.hpp"
#include "host/events.hpp"
#include "host/field_commands.hpp"
#include "host/script.hpp"
#include "host/session_options.hpp"
#include "host/session_stats.hpp"
#include "platform/com/bstr.hpp"
#include "platform/com/variant.hpp"
#include "tests/e2e/process.hpp"

namespace kvora::host {
namespace {

using V = ScriptValue;

// Builds the statement the parser is expected to return. The wait default of -1.0 matters because
// statements are compared whole: plain calls and a Wait without a number both carry -1.0, so a
// parser that left 0.0 there would fail the comparison.
ScriptStatement St(int line, StatementKind kind, std::string name, std::vector<V> args = {},
                   double wait = -1.0) {
  ScriptStatement s;
  s.line = line;
  s.kind = kind;
  s.name = std::move(name);
  s.args = std::move(args);
  s.waitSeconds = wait;
  return s;
}

// Sets two members and leaves the rest at their defaults. The tests rely on that: with no datum
// set here, the event line still names WGS 84, and a test that wants another datum sets it on the
// returned object.
FormatContext Context(std::int32_t coordType, bool showDepth) {
  FormatContext c;
  c.coordType = coordType;
  c.showDepth = showDepth;
  return c;
}

TEST(SessionScript, ReadsTheFormsAFieldCrewWrites) {
  const std::string text =
      "\xEF\xBB\xBF' session\r\n"
      "Inicia 1\n"
      "  Datum 20600, -17200, 600, 6378388, 297000000   ' Corrego Alegre\n"
      "TipoCoordComando_A = COORDS_UTM\n"
      "IniciaSerial 100, \"${GPS_PORT}\", 1\n"
      "\n"
      "# a comment\n"
      "Rem another\n"
      "Call GravaFeicao(5, 1, 150, \"poste \"\"A\"\"\")\n"
      "GravaAtrib 1,\"cor\",\"#fff\"\n"
      "Datum &H10, -&HFF, 0, 1, &HFFFFFFFF\n"
      "wait 2.5\n"
      "Wait\n"
      "WaitFix 12\n"
      "WaitFix 2222222\n"
      "Wait 31536000\n"
      "Termina()\n";
  std::vector<ScriptStatement> got;
  std::string error;
  ASSERT_TRUE(ParseScript(text, "s.kvs", got, error)) << error;
  // The expected values show the conversions. COORDS_UTM becomes 2, a doubled quote becomes one
  // quote, and -&HFF becomes -255. &HFFFFFFFF is accepted as a 32-bit pattern and read as signed,
  // which gives -1, although the same value would be too large for a positive 32-bit integer.
  // "wait" in lower case comes back as "Wait", and ${GPS_PORT} stays unexpanded at this stage.
  const std::vector<ScriptStatement> want = {
      St(2, StatementKind::kCall, "Inicia", {V::Integer(1)}),
      St(3, StatementKind::kCall, "Datum",
         {V::Integer(20600), V::Integer(-17200), V::Integer(600), V::Integer(6378388),
          V::Integer(297000000)}),
      St(4, StatementKind::kPropertyPut, "TipoCoordComando_A", {V::Integer(2)}),
      St(5, StatementKind::kCall, "IniciaSerial",
         {V::Integer(100), V::String("${GPS_PORT}"), V::Integer(1)}),
      St(9, StatementKind::kCall, "GravaFeicao",
         {V::Integer(5), V::Integer(1), V::Integer(150), V::String("poste \"A\"")}),
      St(10, StatementKind::kCall, "GravaAtrib",
         {V::Integer(1), V::String("cor"), V::String("#fff")}),
      St(11, StatementKind::kCall, "Datum",
         {V::Integer(16), V::Integer(-255), V::Integer(0), V::Integer(1), V::Integer(-1)}),
      St(12, StatementKind::kWait, "Wait", {}, 2.5),
      St(13, StatementKind::kWait, "Wait", {}, -1.0),
      St(14, StatementKind::kWaitFix, "WaitFix", {}, 12.0),
      St(15, StatementKind::kWaitFix, "WaitFix", {}, 2222222.0),  // long waits read back whole
      St(16, StatementKind::kWait, "Wait", {}, 31536000.0),
      St(17, StatementKind::kCall, "Termina"),
  };
  EXPECT_EQ(got, want);

  // What FormatStatement writes reads back as the same statement.
  for (const ScriptStatement& st : got) {
    // Each statement gets a fresh vector, so the size check below sees one parse and nothing left
    // from the statement before. The round trip also guards the wait numbers: printing 2222222
    // with six significant digits would give 2.22222e+06 and read back as 2222220.
    std::vector<ScriptStatement> again;
    ASSERT_TRUE(ParseScript(FormatStatement(st), "x", again, error)) << FormatStatement(st);
    ASSERT_EQ(again.size(), 1u);
    // The formatted text is a script of one line, so its statement is numbered 1. Copying the
    // first number over lets the comparison cover the rest of the statement.
    again[0].line = st.line;
    EXPECT_EQ(again[0], st) << FormatStatement(st);
  }
}

// An error has to give the file, the line and the offending text, since that message is what the
// person editing the script works from. The expected texts are fragments, so the wording around
// them may change without breaking the cases.
TEST(SessionScript, ErrorsNameTheLineAndWhatIsWrong) {
  struct Case {
    const char* line;
    const char* says;
  };
  const Case cases[] = {
      {"Inicia 1 2", "Inicia: expected ',' between arguments, found '2'"},
      {"Datum 1, , 3", "Datum, argument 2: expected a number or a \"string\", found ','"},
      {"Datum 1,", "Datum, argument 2: a value is missing"},
      {"GravaFeicao 5, 1, 150, \"poste", "argument 4: a string is not closed"},
      {"Inicia 99999999999", "the number does not fit in 32 bits"},
      // Far beyond 64 bits too: the digits are consumed without overflowing the sum.
      {"Inicia 66666666666666666666666666666666", "the number does not fit in 32 bits"},
      {"Inicia &H1234567890ABCDEF1234", "the number does not fit in 32 bits"},
      {"Inicia 1.5", "a value must be a whole number"},
      {"Inicia SIRF", "unknown name SIRF"},
      {"TipoCoordComando_A = ", "TipoCoordComando_A = ...: a value is missing"},
      {"TipoCoordComando_A = 1, 2", "takes one value"},
      {"Wait ten", "Wait wants a number of seconds"},
      {"Wait 1 2", "Wait takes one number of seconds"},
      {"IniciaSerial(100, \"p\", 1", "expected ',' or ')' after argument 3"},
      {"= 3", "expected the name of a method or property, found '='"},
      {"IniciaArq \"${OUT/x\", 1, 0, 0", "a ${ is not closed with }"},
      {"IniciaArq \"${1x}\", 1, 0, 0", "${1x} is not a name"},
  };
  for (const Case& c : cases) {
    std::vector<ScriptStatement> got;
    std::string error;
    // The bad line is put third, after a valid call and a comment and before another valid call.
    // That shows that comment lines are counted and that good lines around the error do not rescue
    // the script.
    EXPECT_FALSE(
        ParseScript(std::string("Inicia 1\n' ok\n") + c.line + "\nTermina\n", "t.kvs", got, error))
        << c.line;
    EXPECT_EQ(error.rfind("t.kvs:3: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.line << " -> " << error;
    EXPECT_TRUE(got.empty());
  }
}

TEST(SessionScript, ExpandsHostSettingsAndTheEnvironment) {
  // The lookup answers one name and returns nullopt for others. Nullopt means the name is unknown,
  // which is different from a setting whose value is an empty string.
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "GPS_PORT") return std::string("/dev/pts/4");
    return std::nullopt;
  };
  std::string out, error;
  // Three uses of the dollar sign in one text: ${GPS_PORT} is replaced, $$ collapses to one $, and
  // a $ followed by a space stays as it is.
  ASSERT_TRUE(ExpandString("port ${GPS_PORT}, cost $$5, lone $ sign", lookup, out, error));
  EXPECT_EQ(out, "port /dev/pts/4, cost $5, lone $ sign");
  // An unknown name is an error and does not expand to nothing. Otherwise a mistyped setting would
  // turn a port or a path into a different one without a word.
  EXPECT_FALSE(ExpandString("${NOPE}", lookup, out, error));
  EXPECT_NE(error.find("${NOPE} names nothing"), std::string::npos) << error;
  // Literal texts made from options keep their dollars through the expansion.
  ASSERT_TRUE(ExpandString(LiteralText("/tmp/$HOME/${x}"), lookup, out, error));
  EXPECT_EQ(out, "/tmp/$HOME/${x}");
}

TEST(Datums, TheTableGivesTheControlsIntegers) {
  struct Case {
    const char* name;
    DatumArguments want;
  };
  // Names are matched loosely: case, spaces, hyphens and the accent in "córrego" make no
  // difference. A list of five integers is taken in place of a name, with blanks around the
  // numbers allowed. SIRGAS 2000 and WGS 84 differ in the last integer alone, 298257222 against
  // 298257224, so that digit has to be exact.
  const Case cases[] = {
      {"Corrego Alegre", {20600, -17200, 600, 6378388, 297000000}},
      {"córrego-alegre", {20600, -17200, 600, 6378388, 297000000}},
      {"SAD69", {5700, -100, 4100, 6378160, 298250000}},
      {"sad 69", {5700, -100, 4100, 6378160, 298250000}},
      {"SIRGAS 2000", {0, 0, 0, 6378137, 298257222}},
      {"wgs84", {0, 0, 0, 6378137, 298257224}},
      {" 1, -2,3 ,6378137,0", {1, -2, 3, 6378137, 0}},
  };
  for (const Case& c : cases) {
    DatumArguments got;
    std::string error;
    ASSERT_TRUE(ParseDatumOption(c.name, BuiltInDatums(), got, error)) << c.name << error;
    EXPECT_EQ(got, c.want) << c.name;
  }
  // One input for each way to fail: an unknown name, four numbers, six numbers, a part that is not
  // a number, and 9999999999, which is above the 32-bit limit of 2147483647.
  for (const char* bad :
       {"Atlantis", "1,2,3,4", "1,2,3,4,5,6", "1,2,x,4,5", "1,2,3,4,9999999999"}) {
    DatumArguments got;
    std::string error;
    EXPECT_FALSE(ParseDatumOption(bad, BuiltInDatums(), got, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  std::vector<NamedDatum> table;
  std::string error;
  // The table entry has a name and one value, so the remaining integers are missing. It must be
  // refused, not filled up with zeros, because zeros are legal datum values and the mistake would
  // go unseen.
  EXPECT_FALSE(ParseDatumTable(R"({"datums":[{"name":"x","a":1}]})", table, error));
  EXPECT_FALSE(ParseDatumTable("not json", table, error));
}

// Turns a full set of options into script text and compares it as one string, so the order of the
// calls is checked together with their arguments. Reordering SessionCalls therefore fails here
// even when each call is right.
TEST(SessionOptions, MakeTheCallsInTheControlsOrder) {
  SessionOptions o;
  o.sensorType = kSensorGarmin;
  // The option is in degrees and the call takes tenths: 7.5 becomes the 75 in IniciaSerial.
  o.elevationMaskDeg = 7.5;
  o.interval = 5;
  o.coordType = 2;
  o.datum = DatumArguments{5700, -100, 4100, 6378160, 298250000};
  // A $ in a path must survive the later expansion of ${...} names, so SessionCalls writes it
  // doubled: /data/$urvey.pgl appears as /data/$$urvey.pgl in the script.
  o.recordPath = "/data/$urvey.pgl";
  o.plain = true;
  o.antennaHeight = 150;
  o.continuous = true;
  o.echo = true;
  o.draftCm = 30;
  o.soundSpeed = 1480;
  o.echoFile = "echo.txt";
  o.echoInterval = 2;
  std::string script;
  // FormatStatement makes the calls readable in a failure message and also shows the ports. No
  // port is set in these options, so the placeholders ${GPS_PORT} and ${ECHO_PORT} are written and
  // left for the expansion step.
  for (const ScriptStatement& st : SessionCalls(o)) script += FormatStatement(st) + "\n";
  EXPECT_EQ(script,
            "Inicia 2\n"
            "Datum 5700, -100, 4100, 6378160, 298250000\n"
            "TipoCoordComando_A = 2\n"
            "PegaVersao\n"
            "IniciaSerial 75, \"${GPS_PORT}\", 5\n"
            "IniciaEcho \"${ECHO_PORT}\", 30, 1480\n"
            "WaitFix 30\n"
            "IniciaArqEcho \"echo.txt\", 2\n"
            "IniciaArq \"1/data/$$urvey.pgl\", 5, 150, 1\n"
            "Wait\n");
  EXPECT_FALSE(CheckSessionOptions(o).has_value());

  // With default options the optional calls disappear: no Datum, no echo sounder, no files and no
  // WaitFix. The size is asserted first because the next line indexes calls[3].
  SessionOptions minimal;
  const std::vector<ScriptStatement> calls = SessionCalls(minimal);
  ASSERT_EQ(calls.size(), 5u);  // Inicia, TipoCoordComando_A, PegaVersao, IniciaSerial, Wait
  EXPECT_EQ(calls[3].args[1].text, "${GPS_PORT}");
}

TEST(SessionOptions, RefuseValuesTheControlCannotTake) {
  struct Case {
    // A lambda without captures converts to this plain function pointer, which keeps the table a
    // simple constant array. Each one changes a single field of otherwise default options.
    void (*change)(SessionOptions&);
    const char* says;
  };
  const Case cases[] = {
      {[](SessionOptions& o) { o.interval = 7; }, "--interval"},
      {[](SessionOptions& o) { o.interval = 0; }, "--interval"},
      {[](SessionOptions& o) { o.elevationMaskDeg = 91; }, "--elevation-mask"},
      {[](SessionOptions& o) { o.antennaHeight = 6554; }, "--antenna-height"},
      {[](SessionOptions& o) { o.soundSpeed = 340; }, "--sound-speed"},
      {[](SessionOptions& o) { o.echoFile = "e.txt"; }, "--echo-file needs an echo sounder"},
  };
  for (const Case& c : cases) {
    SessionOptions o;
    c.change(o);
    // CheckSessionOptions returns nullopt when it accepts the options and a sentence when it
    // refuses them. The sentence must hold the option's name as typed on the command line, so the
    // user knows what to change.
    const auto problem = CheckSessionOptions(o);
    ASSERT_TRUE(problem.has_value()) << c.says;
    EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
  }
}

// The arguments of one event as the control's connection point passes them: last first.
class EventArgs {
 public:
  void Int(std::int32_t v) { values_.push_back(com::Variant(v)); }
  void Str(std::u16string s) { values_.push_back(com::Variant::String(s)); }
  // Builds the argument block the way COM's IDispatch::Invoke passes it, with the last argument at
  // index 0 and no named arguments. The result points into reversed_, so this object must outlive
  // it, and another Params call replaces what it points to. Call it after the last Int or Str: the
  // count is taken here.
  com::DISPPARAMS Params() {
    reversed_.clear();
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) reversed_.push_back(*it);
    return com::DISPPARAMS{reversed_.data(), nullptr, static_cast<std::uint32_t>(values_.size()),
                           0};
  }

 private:
  std::vector<com::Variant> values_;
  std::vector<com::VARIANT> reversed_;  // shallow copies; values_ owns the strings
};

// Makes a signal table of 40 characters indexed by satellite number, each holding the strength
// plus one. {12, 45} puts 46 at index 12, and a satellite without signal holds 1, so no entry is a
// NUL character. Satellite numbers must stay from 0 to 39.
std::u16string SignalTable(std::initializer_list<std::pair<int, int>> entries) {
  std::u16string sn(40, u'\x01');
  for (const auto& [sat, dbHz] : entries) sn[sat] = static_cast<char16_t>(dbHz + 1);
  return sn;
}

// Builds the 13 arguments of event 13: ten integers, the signal table, the status bits and the
// depth in hundredths of a metre. Without a table, fix is 0 and the products clear the ten
// integers, as in a report that carries no position. The depth of 536 is sent either way, so it
// can be checked in both kinds of report.
EventArgs SirfArgs(std::int32_t ping, bool withTable) {
  EventArgs a;
  const std::int32_t fix = withTable ? 1 : 0;
  for (const std::int32_t v :
       {-22870012 * fix, -43159988 * fix, 3200000 * fix, 74697113 * fix, 6892642 * fix, 8 * fix,
        402 * fix, 30240000 * fix, 9 * fix, 717 * fix}) {
    a.Int(v);
  }
  a.Str(withTable ? SignalTable({{12, 45}, {5, 43}, {23, 41}, {7, 30}}) : u"");
  a.Int(ping);
  a.Int(536);
  return a;
}

TEST(Events, DecodeAndClassifyWhatTheSinkReceives) {
  struct Case {
    const char* legend;
    EventArgs args;
    Report want;
    std::int32_t bits;
  };
  // The three reports differ in the status bits and in whether a signal table came. The first has
  // status bits 2 set and still counts as a fix because it has a table; without one, 8 means no
  // data and 7 means an overdue fix.
  std::vector<Case> cases;
  cases.push_back({"fix", SirfArgs(2, true), Report::kFix, 2});
  cases.push_back({"no data", SirfArgs(8, false), Report::kNoData, 8});
  cases.push_back({"overdue", SirfArgs(7, false), Report::kOverdue, 7});
  for (Case& c : cases) {
    // Params changes the object it is called on, so the loop takes the cases by plain reference,
    // and c.args stays alive while p points into it.
    const com::DISPPARAMS p = c.args.Params();
    const std::optional<HostEvent> e = DecodeEvent(13, p, 1.5);
    ASSERT_TRUE(e.has_value()) << c.legend;
    EXPECT_EQ(e->kind, EventKind::kSirf);
    EXPECT_EQ(e->Classify(), c.want) << c.legend;
    EXPECT_EQ(e->StatusBits(), c.bits);
    EXPECT_EQ(e->Int("Prof"), 536);
    EXPECT_TRUE(e->badArguments.empty());
  }
  // A Garmin receiver never sets its status bits: an overdue fix has 0 and no table.
  EventArgs g;
  // Event 12 takes 20 arguments: these 17 integers, the table, the status bits and the depth. With
  // zero status bits, the empty table is what marks the fix as overdue.
  for (int i = 0; i < 17; ++i) g.Int(0);
  g.Str(u"");
  g.Int(0);
  g.Int(0);
  com::DISPPARAMS gp = g.Params();
  EXPECT_EQ(DecodeEvent(12, gp, 0)->Classify(), Report::kOverdue);
  // Wrong shapes: another count, an unknown id, a string where a number belongs.
  EXPECT_FALSE(DecodeEvent(13, gp, 0).has_value());
  EXPECT_FALSE(DecodeEvent(99, gp, 0).has_value());
  // The 13 arguments are right until one more is added. A wrong count makes DecodeEvent return
  // nothing, because the position of each argument could no longer be relied on.
  EventArgs wrong = SirfArgs(0, true);
  wrong.Int(1);  // 14 arguments
  com::DISPPARAMS wp = wrong.Params();
  EXPECT_FALSE(DecodeEvent(13, wp, 0).has_value());
  EventArgs typed;
  typed.Str(u"nine");
  // Event 4 takes a count and four strings, so the number of arguments is right here and the first
  // has the wrong type. Unlike a wrong count, this keeps the event and lists the argument's name
  // in badArguments.
  for (const char16_t* s : {u"\x05", u"\x01", u"\x78", u"\x2D"}) typed.Str(s);
  com::DISPPARAMS tp = typed.Params();
  const auto b = DecodeEvent(4, tp, 0);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->badArguments, std::vector<std::string>{"NumSat"});
}

TEST(Events, AGarminLineHasPrintfsDigitsForEveryNumber) {
  // Negative values, values below one and rounding at the last digit, checked against printf
  // with the formats the line is made of.
  const std::int32_t v[] = {-23500001, -46499999, -1,  74697113, 6892642, -5,   125,     -1, 345,
                            250,       1000,      300, 10050,    -1234,   1800, 1234500, 73};
  EventArgs a;
  for (const std::int32_t x : v) a.Int(x);
  a.Str(SignalTable({{12, 45}}));
  a.Int(0);
  a.Int(-7);
  com::DISPPARAMS p = a.Params();
  const HostEvent e = *DecodeEvent(12, p, 0.25);
  FormatContext c = Context(1, true);
  const std::string line = FormatEventLine(e, c);
  char head[128];
  // The height of this event is in hundredths of a metre. The Sirf event's height is in millionths
  // when the position is latitude and longitude, so the two need different divisors.
  std::snprintf(head, sizeof head, "%7.1f s  %-10s fix %.6f %.6f h %.2f m above ellipsoid", 0.25,
                "Garmin", v[0] / 1e6, v[1] / 1e6, v[2] / 100.0);
  char tail[256];
  // Three values are divided by the integer 100 and printed with %d: fix type 300 gives 3, leap
  // 1800 gives 18 and days 1234500 gives 12345. The others use 100.0 to keep their decimals, so
  // TOW 10050 prints as 100.50. The projection, datum and time between head and tail are not
  // compared here.
  std::snprintf(tail, sizeof tail,
                " | vel E %.2f N %.2f U %.2f m/s | EPE %.2f m (H %.2f V %.2f) | fix type %d | TOW "
                "%.2f | MSL %.2f m | leap %d s | days %d | rec %d B | depth %.2f m",
                v[5] / 100.0, v[6] / 100.0, v[7] / 100.0, v[8] / 100.0, v[9] / 100.0, v[10] / 100.0,
                v[11] / 100, v[12] / 100.0, v[13] / 100.0, v[14] / 100, v[15] / 100, v[16],
                -7 / 100.0);
  EXPECT_EQ(line.rfind(head, 0), 0u) << line;
  EXPECT_NE(line.find(tail), std::string::npos) << line;
}

TEST(Events, LinesAndJsonSayWhatTheControlReported) {
  EventArgs a = SirfArgs(0, true);
  com::DISPPARAMS p = a.Params();
  const HostEvent fix = *DecodeEvent(13, p, 12.34);
  FormatContext latlong = Context(1, true);
  const std::string line = FormatEventLine(fix, latlong);
  // Shows the scales used in the line: 12.34 s is rounded to 12.3, -22870012 millionths of a
  // degree become -22.870012, 3200000 becomes 3.20 m, and 74697113 tenths of a metre become
  // 7469711.3 N.
  const std::string head =
      "   12.3 s  Sirf       fix -22.870012 -43.159988 h 3.20 m above ellipsoid | UTM 23 south "
      "7469711.3 N 689264.2 E | WGS 84 | ";
  // 30240000 hundredths are 302400 s, which is three days and twelve hours into the GPS week. UTC
  // is 18 leap seconds behind, hence 11:59:42. The date sits between head and tail and is not
  // compared, because week 402 alone does not say which 1024-week cycle it belongs to.
  const std::string tail =
      "T11:59:42.00Z (week 402 TOW 302400.00) | PDOP 0.8 | 9 sats | rec 717 B | depth 5.36 m";
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  // With coordinate type 0 the same integers are read as earth-centred metres, so they are printed
  // unscaled and the height label disappears.
  FormatContext xyz = Context(0, false);
  EXPECT_NE(FormatEventLine(fix, xyz).find("fix X -22870012 Y -43159988 Z 3200000 m"),
            std::string::npos);

  const auto j = EventJson(fix);
  EXPECT_EQ(j["event"], "Sirf");
  EXPECT_EQ(j["report"], "fix");
  EXPECT_EQ(j["TOW"], 30240000);
  EXPECT_EQ(j["SN"].size(), 40u);
  // The JSON keeps the table as it was received, with the added one: 46 here stands for the 45
  // shown in the text line. A reader of the JSON has to subtract it.
  EXPECT_EQ(j["SN"][12], 46);
  EXPECT_EQ(j["status"].size(), 0u);

  EventArgs silent = SirfArgs(8, false);
  com::DISPPARAMS sp = silent.Params();
  const HostEvent noData = *DecodeEvent(13, sp, 3);
  EXPECT_NE(FormatEventLine(noData, xyz).find("Sirf       no data from the receiver"),
            std::string::npos);
  EXPECT_EQ(EventJson(noData)["status"][0], "no data from the receiver");

  // A sky event is a count followed by parallel strings with one character per satellite: number,
  // used flag, azimuth and elevation. Flag 1 puts the star after the number, and flag 2, on
  // satellite 12, leaves it out.
  EventArgs sky;
  sky.Int(3);
  sky.Str(u"\x05\x0C\x17");
  sky.Str(u"\x01\x02\x01");
  sky.Str(u"\x78\x01\xFF");
  // Elevation is read as a signed 16-bit value, so 0xFFFE gives -2 for a satellite below the
  // horizon. The characters are given one by one so the cast can be written out.
  sky.Str(std::u16string{u'\x2D', u'\x01', static_cast<char16_t>(0xFFFE)});
  com::DISPPARAMS kp = sky.Params();
  const HostEvent list = *DecodeEvent(4, kp, 0);
  EXPECT_NE(FormatEventLine(list, xyz).find("3 in view (2 used): 5* 120/45, 12 1/1, 23* 255/-2"),
            std::string::npos)
      << FormatEventLine(list, xyz);
  EXPECT_EQ(EventJson(list)["Elev"][2], -2);
}

// The depth goes with its age where the session knows it: fresh, stale, or none yet; the
// screen ages it between events.
TEST(Events, TheDepthCarriesItsAgeAndGoesStale) {
  EventArgs a = SirfArgs(0, true);
  com::DISPPARAMS p = a.Params();
  HostEvent fix = *DecodeEvent(13, p, 12.34);
  const FormatContext c = Context(1, true);
  struct Case {
    // No age means that no sounding has arrived yet. The text then says "none yet" although the
    // event itself carries 536, and the JSON gives null for the age, not 0, which would read as
    // brand new.
    std::optional<double> age;
    bool stale;
    const char* line;
  };
  const Case cases[] = {
      {0.4, false, "| depth 5.36 m, 0.4 s old"},
      {12.0, true, "| depth 5.36 m STALE, 12.0 s old"},
      {std::nullopt, true, "| depth none yet"},
  };
  for (const Case& k : cases) {
    fix.depthAgeS = k.age;
    fix.depthStale = k.stale;
    const std::string line = FormatEventLine(fix, c);
    EXPECT_NE(line.find(k.line), std::string::npos) << line;
    const auto j = EventJson(fix);
    EXPECT_EQ(j["depthStale"], k.stale);
    EXPECT_EQ(j["depthAgeS"].is_null(), !k.age);
  }

  SessionStats stats;
  stats.Record(fix);
  // From here the age comes from the time of the sounding and the time of drawing, not from the
  // event, whose last case above had no age. A sounding at 10.0 is 0.5 s old at 10.5 and 7.0 s
  // old, hence stale, at 17.0.
  stats.NoteSounding(10.0);
  EXPECT_NE(stats.StatusScreen(10.5, c, 80, 40, {})[2].find("Depth     5.36 m, 0.5 s old"),
            std::string::npos);
  const auto later = stats.StatusScreen(17.0, c, 80, 40, {});
  EXPECT_EQ(later[2], "Depth     5.36 m STALE, 7.0 s old");
  // The line is limited to 40 columns, a width at which optional parts give way. A stale depth has
  // to stay visible even so, since a missing warning would look like a good reading.
  EXPECT_NE(stats.StatusLine(17.0, c, 40).find("depth 5.36 m STALE"), std::string::npos)
      << stats.StatusLine(17.0, c, 40);
}

TEST(Events, StatusBitsInWords) {
  EXPECT_TRUE(StatusWords(0).empty());
  EXPECT_EQ(StatusWords(8), (std::vector<std::string_view>{"no data from the receiver"}));
  // 7 is 1 + 2 + 4, so three phrases come back in a fixed order. The bits are decoded separately
  // and not looked up as one code.
  EXPECT_EQ(StatusWords(7), (std::vector<std::string_view>{"fix overdue", "no clock status",
                                                           "no measurement data"}));
}

TEST(SessionStats, StatusLineShowsTheSessionAndShrinksToTheTerminal) {
  SessionStats stats;
  FormatContext c = Context(1, true);
  // Before the first event there is no position to show, so those parts are left out and the last
  // part says what the session is waiting for.
  EXPECT_EQ(stats.StatusLine(3, c, 200),
            "0:00:03 | 0 fixes | rec 0 B | depth 0.00 m | "
            "waiting for the receiver");
  EventArgs a = SirfArgs(0, true);
  com::DISPPARAMS p = a.Params();
  stats.Record(*DecodeEvent(13, p, 1));
  EventArgs s = SirfArgs(8, false);
  com::DISPPARAMS sp = s.Params();
  // 65 s prints as 0:01:05. "sats ?/9" has a question mark because the number in view comes from
  // the sky event, which has not been recorded. The table holds four signals and the line shows
  // the three strongest, so 7 at 30 is left out.
  const std::string full =
      "0:01:05 | 1 fix | -22.870012 -43.159988 | sats ?/9 | "
      "SN 12:45 5:43 23:41 | rec 717 B | depth 5.36 m | receiver ok";
  EXPECT_EQ(stats.StatusLine(65, c, 200), full);
  // Narrow terminals lose the signals first, then the depth, the satellites, the bytes.
  const std::string narrow = stats.StatusLine(65, c, 60);
  EXPECT_LE(narrow.size(), 60u);
  EXPECT_EQ(narrow, "0:01:05 | 1 fix | -22.870012 -43.159988 | receiver ok");
  // This report carries zeros in place of a position and a byte count. It raises the no-data
  // counter and changes the receiver's state, but the fix count stays at 1 and the recorded bytes
  // stay at 717.
  stats.Record(*DecodeEvent(13, sp, 2));
  EXPECT_NE(stats.StatusLine(70, c, 200).find("| no data from the receiver"), std::string::npos);
  EXPECT_EQ(stats.NoDataReports(), 1u);
  EXPECT_EQ(stats.Fixes(), 1u);
  EXPECT_EQ(stats.RecordedBytes(), 717);
}

TEST(Checks, PortsAndFilesGetTheRightSentence) {
  e2e::TempDir dir;
  e2e::WriteText(dir.File("plain"), "");
  EXPECT_NE(CheckPort(dir.File("nothing"), "receiver")->find("no such port"), std::string::npos);
  EXPECT_NE(CheckPort(dir.File("plain"), "receiver")->find("not a serial port"), std::string::npos);
  EXPECT_NE(CheckPort("", "receiver")->find("no port named"), std::string::npos);

  // A pseudo-terminal stands in for the serial port, so the checks run without hardware. O_NOCTTY
  // keeps it from becoming the controlling terminal of the test, and the other side can be opened
  // once grantpt and unlockpt have succeeded.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, so the name is copied into a string
  // at once.
  const std::string slave = ::ptsname(master);
  EXPECT_FALSE(CheckPort(slave, "receiver").has_value());
  const int holder = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // An exclusive flock is how a cooperating program marks the port as taken. LOCK_NB makes the
  // call fail instead of hanging the test, and closing the descriptor below releases the lock.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_NE(CheckPort(slave, "receiver")->find("in use by another program"), std::string::npos);
  ::close(holder);
  // A program that reads the port without a lock, as gpsd does, is named.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  // The child opens the port without a lock and sleeps, so the lock test above cannot notice it.
  // It has to stay alive until the parent kills it, because its open descriptor is what CheckPort
  // must find.
  if (reader == 0) {
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    (void)fd;
    ::pause();
    ::_exit(0);
  }
  std::optional<std::string> found;
  // The child may not have opened the port when the parent gets here, so the check is repeated
  // until it reports something or the limit of 10 runs out. The sentence is kept in found, to be
  // compared outside the loop.
  EXPECT_TRUE(e2e::WaitUntil(10, [&] {
    found = CheckPort(slave, "receiver");
    return found.has_value();
  }));
  // The child came from fork without exec, so it still bears this test program's name. Renaming
  // the test binary changes this text.
  EXPECT_EQ(found.value_or(""), "port " + slave + " is open in host_units_test (process " +
                                    std::to_string(reader) +
                                    "): stop it first (for gpsd: sudo systemctl stop gpsd.socket "
                                    "gpsd)");
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  // The child has been killed and waited for, so its descriptor is closed and the port must count
  // as free again. Without the waitpid this check could run too early.
  EXPECT_FALSE(CheckPort(slave, "receiver").has_value());
  if (::geteuid() != 0) {  // root may open anything
    ASSERT_EQ(::chmod(slave.c_str(), 0), 0);
    EXPECT_NE(CheckPort(slave, "receiver")->find("no permission on port " + slave),
              std::string::npos);
  }
  ::close(master);

  // A file that does not exist yet is fine as long as its folder does, and so is an existing plain
  // file. The next cases are refused for different reasons, and each has its own wording.
  EXPECT_FALSE(CheckWritableFile(dir.File("new.pgl")).has_value());
  EXPECT_FALSE(CheckWritableFile(dir.File("plain")).has_value());
  EXPECT_NE(CheckWritableFile(dir.File("no/new.pgl"))->find("does not exist"), std::string::npos);
  EXPECT_NE(CheckWritableFile(dir.Path())->find("is a folder"), std::string::npos);
  // Opening a FIFO for writing normally blocks until a reader appears, which would hang a session,
  // so the file's type has to be reported as the problem.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  EXPECT_NE(CheckWritableFile(dir.File("fifo"))->find("is a FIFO, not a regular file"),
            std::string::npos);
  EXPECT_NE(CheckWritableFile("/dev/null")->find("not a regular file"), std::string::npos);
  EXPECT_NE(CheckNotRegular(dir.File("fifo")), std::nullopt);
  EXPECT_EQ(CheckNotRegular(dir.File("plain")), std::nullopt);
  // CheckNotRegular objects to something that exists and is not a plain file. A missing path
  // passes, because it can still be created as one.
  EXPECT_EQ(CheckNotRegular(dir.File("absent")), std::nullopt);
  if (::geteuid() != 0) {
    ::chmod(dir.File("plain").c_str(), 0444);
    EXPECT_NE(CheckWritableFile(dir.File("plain"))->find("no permission"), std::string::npos);
  }
}

}  // namespace
}  // namespace kvora::host

namespace kvora::host {
namespace {

TEST(FieldCommands, ShortFormsBecomeNumberedFeatureCalls) {
  using K = FieldCommand::Kind;
  // One state is carried through the whole table, so the rows depend on their order. Inserting,
  // removing or moving a row changes the feature numbers expected after it.
  FeatureState feature;
  struct Case {
    // A std::string and not a char pointer, because one row has a NUL byte in the middle and is
    // built with its length of 12. As a C string it would end at "start po" and look like a valid
    // command.
    std::string line;
    K kind;
    std::string call;  // the first call as a script line, or the start of the error
  };
  // One surveyor's session, in order: each line sees the feature the calls before it left.
  const Case session[] = {
      {"", K::kNothing, ""},
      {"  ' a remark", K::kNothing, ""},
      {"end", K::kError, "no feature is open"},
      {"attr material concreto", K::kError, "no feature yet"},
      {"start", K::kError, "start needs the feature's name"},
      {"start poste de luz", K::kCalls, "GravaFeicao 5, 1, 150, \"poste de luz\""},
      {"start cerca", K::kError, "feature 1 \"poste de luz\" is still open"},
      {"ATTR material  concreto armado", K::kCalls,
       "GravaAtrib 1, \"material\", \"concreto armado\""},
      {"attr material", K::kError, "attr needs a name and a value"},
      {"End", K::kCalls, "GravaFeicao 6, 1, 0, \"\""},
      {"attr cor cinza", K::kCalls, "GravaAtrib 1, \"cor\", \"cinza\""},
      {"GravaFeicao 9, 7, 120, \"cerca\"", K::kCalls, "GravaFeicao 9, 7, 120, \"cerca\""},
      {"end", K::kCalls, "GravaFeicao 10, 7, 0, \"\""},
      {"start R$ 5", K::kCalls, "GravaFeicao 5, 8, 150, \"R$$ 5\""},
      // The state here keeps the statement's text, $ doubled; the host keeps the name as run.
      {"start line cerca", K::kError, "feature 8 \"R$$ 5\" is still open"},
      {"end", K::kCalls, "GravaFeicao 6, 8, 0, \"\""},
      // The shape is the first word; a point named after one says point first.
      {"start Line cerca norte", K::kCalls, "GravaFeicao 9, 9, 150, \"cerca norte\""},
      {"end", K::kCalls, "GravaFeicao 10, 9, 0, \"\""},
      {"start area", K::kError, "start area needs the area's name, e.g. start area poste"},
      {"start area  lote 12", K::kCalls, "GravaFeicao 17, 10, 150, \"lote 12\""},
      {"end", K::kCalls, "GravaFeicao 18, 10, 0, \"\""},
      {"start point line", K::kCalls, "GravaFeicao 5, 11, 150, \"line\""},
      {"end", K::kCalls, "GravaFeicao 6, 11, 0, \"\""},
      {"start lines", K::kCalls, "GravaFeicao 5, 12, 150, \"lines\""},
      {"Wait 10", K::kError, "Wait belongs in a session script"},
      {"GravaFeicao 5, \"x", K::kError, "command:1:"},
      {"help", K::kHelp, ""},
      {"quit", K::kQuit, ""},
      {"quit now", K::kError, "quit takes nothing"},
      {std::string("start po\0ste", 12), K::kError, "a command holds no control characters"},
      {"attr cor\tcinza escuro", K::kError, "a command holds no control characters"},
  };
  for (const Case& c : session) {
    SCOPED_TRACE(c.line);
    // 150 is the antenna height that the short start command puts into its call. Starts use action
    // 5 for a point, 9 for a line and 17 for an area, and the matching end is one higher, with
    // height 0 and no name. A full call typed by hand keeps its own values, such as height 120 and
    // counter 7, and the next start continues at 8.
    const FieldCommand got = ParseFieldCommand(c.line, feature, 150);
    ASSERT_EQ(got.kind, c.kind) << got.error;
    if (c.kind == K::kError) {
      EXPECT_EQ(got.error.rfind(c.call, 0), 0u) << got.error;
    }
    if (c.kind == K::kCalls) {
      ASSERT_FALSE(got.calls.empty());
      EXPECT_EQ(FormatStatement(got.calls.front()), c.call);
      // The state moves on after the comparison, as if the control had run the calls. Without this
      // step an end would be refused for want of an open feature, and each start would get the
      // same number. Lines that fail are not noted, so an error leaves the feature as it was.
      for (const ScriptStatement& call : got.calls) NoteFeatureCall(call, feature);
    }
  }
  EXPECT_NE(FieldCommandHelp().find("start NAME"), std::string::npos);
}

TEST(FieldCommands, NamesTheFileCannotKeepWholeAreSaid) {
  // Fills in the name and arguments and leaves the other members at their defaults, which is
  // enough for CutNames because it works from those two.
  auto call = [](std::string name, std::vector<ScriptValue> args) {
    ScriptStatement st;
    st.name = std::move(name);
    st.args = std::move(args);
    return st;
  };
  using V = ScriptValue;
  EXPECT_TRUE(CutNames(call("GravaFeicao",
                            {V::Integer(5), V::Integer(1), V::Integer(0), V::String("poste")}))
                  .empty());
  EXPECT_TRUE(CutNames(call("GravaFeicao", {V::Integer(6), V::Integer(1), V::Integer(0),
                                            V::String("a name much too long for it")}))
                  .empty())
      << "an end record keeps no name";
  // "transformador" has 13 letters, and with the space and "de" that makes exactly 16 characters,
  // so " rua" is lost. The message shows the stored form for the surveyor to judge.
  const auto cut = CutNames(call("GravaFeicao", {V::Integer(5), V::Integer(1), V::Integer(0),
                                                 V::String("transformador de rua")}));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0],
            "\"transformador de rua\" is stored as \"transformador de\" (the file keeps 16 "
            "characters)");
  // Two different limits meet here. "observação" fits in Latin-1 and is under 16 characters, so it
  // gives no message. The value is short enough as well, but U+2116 lies outside Latin-1, so it
  // alone is reported.
  const auto both = CutNames(
      call("GravaAtrib", {V::Integer(1), V::String("observação"), V::String("poste \u2116 12")}));
  ASSERT_EQ(both.size(), 1u) << "Latin-1 letters are kept; the numero sign is not";
  EXPECT_NE(both[0].find("Latin-1"), std::string::npos);
}

// A typed call answers as the live view's forms do: refused with the reason where the file
// would not keep what was typed, or would keep nothing.
TEST(FieldCommands, TypedCallsTheFileWouldNotKeepAsTypedAreRefused) {
  struct Case {
    const char* legend;
    std::vector<std::string> args;  // GravaFeicao's four or GravaAtrib's three
    bool open;
    bool recording;
    const char* wantProblemStart;  // null: it may run
  };
  // Length is counted in characters, not in UTF-8 bytes: "poste de ação 12" is 16 characters but
  // 18 bytes, and it passes. An empty feature name is refused while an empty attribute value may
  // run. An end must match the open feature in both number and kind, so 10 does not close a point
  // started with 5.
  const Case cases[] = {
      {"a name that fits", {"5", "1", "0", "poste de ação 12"}, false, true, nullptr},
      {"17 characters",
       {"5", "1", "0", "poste-numero-muit"},
       false,
       true,
       "the feature's name \"poste-numero-muit\" is 17 characters long: the file keeps 16"},
      {"an emoji",
       {"5", "1", "0", "poste \xF0\x9F\x98\x80"},
       false,
       true,
       "the feature's name \"poste \xF0\x9F\x98\x80\" holds \"\xF0\x9F\x98\x80\" (U+1F600)"},
      {"beyond Latin-1", {"5", "1", "0", "\xC4\x80"}, false, true, "the feature's name"},
      {"not UTF-8", {"5", "1", "0", "po\xC3"}, false, true, "the feature's name is not UTF-8"},
      {"an empty name", {"5", "1", "0", ""}, false, true, "the feature's name is empty"},
      {"a start while one is open",
       {"9", "2", "0", "cerca"},
       true,
       true,
       "feature 1 \"poste\" is still open"},
      {"an end with none open", {"6", "1", "0", ""}, false, true, "no feature is open"},
      {"the open point's end", {"6", "1", "0", ""}, true, true, nullptr},
      {"a line's end for a point",
       {"10", "1", "0", ""},
       true,
       true,
       "the open feature is 1 \"poste\", started with 5: its end is GravaFeicao 6, 1"},
      {"another feature's end", {"6", "2", "0", ""}, true, true, "the open feature is 1"},
      {"not recording", {"5", "1", "0", "poste"}, false, false, "not recording: start the host"},
      {"a long value",
       {"1", "material", "concreto armado de primeira"},
       false,
       true,
       "the attribute's value \"concreto armado de primeira\" is 27 characters"},
      {"an empty value", {"1", "material", ""}, false, true, nullptr},
      {"an attribute unrecorded", {"1", "material", "ferro"}, false, false, "not recording"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    // The number of arguments picks the method: four for GravaFeicao, three for GravaAtrib. A new
    // row with another count would be read as GravaAtrib.
    const ControlCall call =
        ReadControlCall(c.args.size() == 4 ? "GravaFeicao" : "GravaAtrib", false, c.args);
    // The state describes point 1 "poste" in each case, and open alone decides whether it counts
    // as open. That is how the refusals can quote the feature's name and the action it was started
    // with.
    FeatureState feature;
    feature.open = c.open;
    feature.counter = 1;
    feature.action = 5;
    feature.name = "poste";
    const std::optional<std::string> problem = TypedCallProblem(call, feature, c.recording);
    if (c.wantProblemStart == nullptr) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      ASSERT_TRUE(problem);
      EXPECT_EQ(problem->rfind(c.wantProblemStart, 0), 0u) << *problem;
    }
  }
  // Other calls are not the field's: they run as typed.
  EXPECT_FALSE(TypedCallProblem(ReadControlCall("AcertaHora", false, {}), FeatureState{}, false));
}

TEST(FieldCommands, LinesAreSplitAndBounded) {
  // The limit is 8 characters a line. "start po" and "ste" arrive in two pieces but form one line,
  // which is cut back to "start po". The characters past the limit are discarded up to the line's
  // end and do not become a second line, which might otherwise run as a command of its own.
  LineSplitter split(8);
  std::vector<std::string> lines;
  split.Feed("start po", lines);
  EXPECT_TRUE(lines.empty());
  split.Feed("ste\r\nend\n0123456789abcdef\nlast", lines);
  // "last" has no line ending, so it is held back until Finish says that no more input will come.
  split.Finish(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"start po", "end", "01234567", "last"}));
  CommandQueue q;
  q.Push("a");
  q.Push("b");
  // Take returns the waiting commands in the order they were pushed and empties the queue, so a
  // command is not run twice.
  EXPECT_EQ(q.Take(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(q.Take().empty());
}

}  // namespace
}  // namespace kvora::host

namespace kvora::host {
namespace {

// Like SirfArgs, with a free position, clear status bits and zero depth. The projected coordinates
// stay the same whatever the position, so the zone in the line follows from x and y or, for
// earth-centred values, from all three.
EventArgs SirfFix(std::int32_t x, std::int32_t y, std::int32_t z) {
  EventArgs a;
  for (const std::int32_t v : {x, y, z, 74697113, 6892642, 8, 402, 30240000, 9, 717}) a.Int(v);
  a.Str(SignalTable({{12, 45}}));
  a.Int(0);
  a.Int(0);
  return a;
}

// What a surveyor reads at a glance: height labelled (or out of range, never clamped), the
// zone and hemisphere the control projected in, the datum by name, and the UTC time.
TEST(Events, FixesSayHeightZoneDatumAndTime) {
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit in an int,
  // and the minus sign is applied to the literal afterwards.
  constexpr std::int32_t kMax = 2147483647, kMin = -2147483647 - 1;
  struct Case {
    const char* legend;
    std::int32_t coordType, x, y, z;
    std::string height;  // in the line
    std::string zone;
    std::string status;  // the status line's position
  };
  // UTM zones are six degrees wide, counted from 180 west. For Rio, (-43.16 + 180) / 6 is 22.8,
  // which is zone 23; exactly -36 gives 24.0 and belongs to the zone to its east, 25. The
  // earth-centred case has to reach the same 23 south from X, Y and a negative Z. The extreme
  // heights mark values beyond the range, so no figure is printed as if it had been measured.
  const Case cases[] = {
      {"Rio", 1, -22870012, -43159988, 3200000, "h 3.20 m above ellipsoid", "23 south",
       "-22.870012 -43.159988"},
      {"too high", 1, -22870012, -43159988, kMax, "h out of range (above 2147.48 m)", "23 south",
       "-22.870012 -43.159988"},
      {"too deep", 1, -22870012, -43159988, kMin, "h out of range (below -2147.48 m)", "23 south",
       "-22.870012 -43.159988"},
      {"Paris", 1, 48850000, 2350000, 35000000, "h 35.00 m above ellipsoid", "31 north",
       "48.850000 2.350000"},
      {"regional table", 1, -5000000, -39500000, 0, "h 0.00 m above ellipsoid", "24 south",
       "-5.000000 -39.500000"},
      {"zone boundary", 1, -5000000, -36000000, 0, "h 0.00 m above ellipsoid", "25 south",
       "-5.000000 -36.000000"},
      {"utm asked", 2, -22870012, -43159988, 3200000, "h 3.20 m above ellipsoid", "23 south",
       "UTM 23 south 7469711.3 N 689264.2 E"},
      {"earth-centred", 0, 4276000, -4011000, -2464000, "X 4276000 Y -4011000 Z -2464000 m",
       "23 south", "X 4276000 Y -4011000 Z -2464000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    EventArgs a = SirfFix(c.x, c.y, c.z);
    com::DISPPARAMS p = a.Params();
    const HostEvent e = *DecodeEvent(13, p, 1);
    FormatContext ctx = Context(c.coordType, false);
    ctx.datum = "SAD69";
    const std::string line = FormatEventLine(e, ctx);
    EXPECT_NE(line.find(c.height), std::string::npos) << line;
    EXPECT_NE(line.find("| UTM " + c.zone + " 7469711.3 N 689264.2 E | SAD69 | "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("T11:59:42.00Z (week 402"), std::string::npos) << line;
    EXPECT_EQ(PositionText(e, ctx), c.status);
    const auto j = EventJson(e, ctx);
    EXPECT_EQ(j["datum"], "SAD69");
    // Takes what follows the space in the expected zone, so "23 south" gives "south".
    EXPECT_EQ(j["hemisphere"], c.zone.substr(c.zone.find(' ') + 1));
    // The first ten characters are the date as YYYY-MM-DD. Skipping them leaves the time of day,
    // which follows from the time of week alone.
    EXPECT_EQ(j["utc"].get<std::string>().substr(10), "T11:59:42.00Z");
    if (c.coordType != 0) {
      EXPECT_EQ(j["heightM"].is_null(), c.z == kMax || c.z == kMin) << j;
    }
  }

  EXPECT_EQ(DatumName(0, 0, 0, 6378137, 298257224), "WGS 84");
  EXPECT_EQ(DatumName(0, 0, 0, 6378137, 298257222), "SIRGAS 2000");
  EXPECT_EQ(DatumName(5700, -100, 4100, 6378160, 298250000), "SAD69");
  // The ellipsoid values are those of WGS 84 but the shifts are not zero, so the name must not be
  // used. All five integers have to match before a datum gets its name.
  EXPECT_EQ(DatumName(1, 2, 3, 6378137, 298257224), "custom (1, 2, 3, 6378137, 298257224)");
}

TEST(SessionOptions, FileNamePatternsTakeTheStartsUtcDateAndTime) {
  struct Case {
    std::string pattern;
    bool ok;
    std::string want;
  };
  // 2026-12-31 23:59:58 UTC.
  const std::int64_t t = 1798761598;
  const Case cases[] = {
      {"survey.pgl", true, "survey.pgl"},
      {"survey-%Y%m%d-%H%M%S.pgl", true, "survey-20261231-235958.pgl"},
      {"/data/%Y/%j/s.pgl", true, "/data/2026/365/s.pgl"},
      {"100%%.pgl", true, "100%.pgl"},
      {"%p", true, "PM"},
      {"", true, ""},
      {std::string(5000, 'a') + "%Y", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40));
    std::string out, error;
    EXPECT_EQ(ExpandFileNamePattern(c.pattern, t, out, error), c.ok) << error;
    // Folds two checks into one. On success the expanded name is compared. On failure the result
    // is "" when an error text was given and "no error" when it was not, so a refusal without a
    // reason fails the test. The 5000-character row shows that a name too long is refused and not
    // cut short.
    EXPECT_EQ(c.ok ? out : std::string(!error.empty() ? "" : "no error"), c.want);
  }
}

TEST(SessionStats, TheScreenKeepsWhatMattersFirstAndFitsItsTerminal) {
  SessionStats stats;
  // The sky event is recorded before the fix, because the satellite table on the screen joins
  // both: azimuth, elevation and use come from this event, and signal strength from the fix.
  // Satellite 5 has no entry in the fix's table, so its SNR column shows a dash.
  EventArgs sky;
  sky.Int(2);
  sky.Str(u"\x0C\x05");
  sky.Str(u"\x01\x02");
  sky.Str(u"\x78\x2D");
  sky.Str(u"\x2D\x0A");
  com::DISPPARAMS kp = sky.Params();
  FormatContext c = Context(1, true);
  stats.Record(*DecodeEvent(4, kp, 0.5), c);
  EventArgs a = SirfFix(-22870012, -43159988, 3200000);
  com::DISPPARAMS p = a.Params();
  stats.Record(*DecodeEvent(13, p, 1.0), c);
  c.recording = "s.pgl, raw data all the time";
  c.feature = "3 poste";
  const auto screen = stats.StatusScreen(3.0, c, 80, 40, {"a log line"});
  // The rows below are read by index up to 13, so a shorter screen has to stop the test here.
  ASSERT_GE(screen.size(), 14u);
  EXPECT_EQ(screen[0], "0:00:03  receiver ok");
  EXPECT_EQ(screen[1], "Recording s.pgl, raw data all the time, 717 B");
  EXPECT_EQ(screen[2], "Depth     0.00 m");
  EXPECT_EQ(screen[3], "Feature   3 poste");
  EXPECT_EQ(screen[4], "Fixes     1, the last 2.0 s ago");
  // The fix as a navigation report: one fix gives no motion yet.
  EXPECT_EQ(screen[6].rfind("Quality   3D fix, HDOP ", 0), 0u) << screen[6];
  EXPECT_NE(screen[6].find(" (receiver)"), std::string::npos) << screen[6];
  EXPECT_EQ(screen[7], "Motion    not known");
  EXPECT_EQ(screen[11], "  PRN   Az   El  SNR  Used");
  EXPECT_EQ(screen[12], "   12  120   45   45   Y");
  EXPECT_EQ(screen[13], "    5   45   10    -   N");
  EXPECT_EQ(screen.back(), "a log line");
  // The open feature's occupation time, from when it was started.
  c.featureSinceS = 1.5;
  // The time is 95.0 - 1.5 = 93.5 s, shown as 0:01:33 with the fraction dropped, not rounded up.
  EXPECT_EQ(stats.StatusScreen(95.0, c, 80, 40, {})[3], "Feature   3 poste, occupied 0:01:33");

  // A simulated receiver is said beside the receiver's state, an alert under the recording;
  // both come first on the one-line status.
  c.simulated = "SIMULATED receiver (built in)";
  c.alerts = {"WRITE FAILED: survey data file s.pgl"};
  const auto alerted = stats.StatusScreen(3.0, c, 80, 40, {});
  ASSERT_GE(alerted.size(), 3u);
  EXPECT_EQ(alerted[0], "0:00:03  receiver ok  !! SIMULATED receiver (built in)");
  // The alert takes the row under the recording and pushes the depth down by one. That is why the
  // alerts are cleared before the small screen below looks for the depth at index 2 again.
  EXPECT_EQ(alerted[2], "!! WRITE FAILED: survey data file s.pgl");
  EXPECT_EQ(stats.StatusLine(3.0, c, 60).rfind("!! SIMULATED receiver (built in) | !! WRITE", 0),
            0u)
      << stats.StatusLine(3.0, c, 60);
  c.alerts.clear();
  c.simulated.clear();
  // A small terminal keeps the head; a narrow one cuts lines, never wraps them.
  const auto small = stats.StatusScreen(3.0, c, 30, 5, {});
  // The terminal has 5 rows and 30 columns. The rows kept are the first ones, ending with the
  // number of fixes, and the longer recording row is cut to the width, since a wrapped row would
  // push the others out of place.
  ASSERT_EQ(small.size(), 5u);
  EXPECT_EQ(small[2], "Depth     0.00 m");
  for (const std::string& l : small) EXPECT_LE(l.size(), 30u);
}

}  // namespace
}  // namespace kvora::host

namespace kvora::host {
namespace {

TEST(Checks, ASilentSetUpIsExplainedFromWhatThePortSent) {
  // The length is given because the text contains zero bytes, which would end a C string early.
  // The literal is split after \x06 because the digits that follow would otherwise be read as part
  // of the hexadecimal escape.
  const std::string version(
      "\xA0\xA2\x00\x15\x06"
      "233.000.000\0\0\0\0\0\0\0\0\0",
      26);
  struct Case {
    const char* legend;
    // What was received at the binary speed and at the NMEA speed is kept apart. NMEA found in
    // either one leads to the same advice, as the $GPRMC row shows.
    std::string binary, nmea;
    std::string says;
  };
  const Case cases[] = {
      {"nothing", "", "", "no bytes at all from P (check the cable"},
      {"nmea", "", "$GPGGA,123519,4807.038,N*47\r\n", "sends NMEA but did not answer in SiRF"},
      {"nmea at the binary speed too", "$GPRMC,x", "", "sends NMEA but did not answer"},
      {"other version", "\x01" + version, "",
       "software version \"233.000.000\"; the control "
       "knows only 231.000.000 and 220.006.000"},
      {"binary, no version", std::string("\xA0\xA2\x00\x02\x29\x00", 6), "",
       "sends SiRF binary but did not answer the software-version poll"},
      {"noise", "\x10\x33\xFF", "\x00\x7F", "neither NMEA nor SiRF binary"},
      {"cut version",
       std::string("\xA0\xA2\x00\x15\x06"
                   "23",
                   7),
       "", "software version \"23\""},
  };
  for (const Case& c : cases) {
    // The version message is recognised even with a stray byte before it, and a frame that breaks
    // off after "23" still yields those two characters. The cases check for a fragment of the
    // sentence, and "P" is the port name that it quotes.
    const std::string said = DiagnoseSirfSetUp(c.binary, c.nmea, "P");
    EXPECT_NE(said.find(c.says), std::string::npos) << c.legend << ": " << said;
  }
  // The frame has a payload of two bytes, 0x84 and 0x00. Their sum gives the checksum 0x0084, and
  // the end marks follow. The length of 10 is needed because of the zeros inside.
  EXPECT_EQ(SirfVersionPollFrame(), std::string("\xA0\xA2\x00\x02\x84\x00\x00\x84\xB0\xB3", 10));
}

// Message 129 as the receiver reads it: 24 bytes, the sentences' rate and checksum pairs in the
// protocol's order (GGA GLL GSA GSV RMC VTG MSS, unused, ZDA, unused), then 4800 big-endian.
TEST(SirfSetUpCheck, TheHandBackFrameAsksForNmeaAt4800) {
  // The checksum is the sum of the 24 payload bytes: 129 + 2 for the first two, 9 and 3 for the
  // two rows of pairs, and 18 + 192 for the speed, which makes 353 or 0x0161. Changing a rate or
  // the speed means changing the checksum too. A sentence whose rate is 0 still has its checksum
  // flag set.
  const std::uint8_t want[] = {0xA0, 0xA2, 0x00, 0x18,                    // start, length 24
                               0x81, 0x02,                                // 129, debug unchanged
                               1,    1,    0,    1,    1, 1, 1, 1, 1, 1,  // GGA GLL GSA GSV RMC
                               0,    1,    0,    1,    0, 0, 0, 1, 0, 0,  // VTG MSS - ZDA -
                               0x12, 0xC0,                                // 4800 baud
                               0x01, 0x61,                                // sum 353
                               0xB0, 0xB3};
  // The array contains zeros, so its size is passed along with the pointer; without it the string
  // would stop at the third byte.
  EXPECT_EQ(SirfSwitchToNmeaFrame(), std::string(reinterpret_cast<const char*>(want), sizeof want));
}

}  // namespace
}  // namespace kvora::host
