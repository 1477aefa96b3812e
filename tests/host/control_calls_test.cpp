// The one reading of the control's calls by name that the session, the live view and the field
// commands share.
#include "host/control_calls.hpp"

#include <gtest/gtest.h>

namespace kvora::host {
namespace {

// Feeds names, a property flag and string arguments to ReadControlCall and checks the fields that
// come back. The name alone picks the kind, whatever its case, and the kind decides which
// arguments fill which fields. A missing or malformed argument gives a plain value rather than an
// error: an empty path, a 0, or no datum at all.
TEST(ControlCalls, NamesInAnyCaseAndWhatTheArgumentsMean) {
  EXPECT_EQ(CallKindOf("INICIASERIAL"), CallKind::kIniciaSerial);
  EXPECT_EQ(CallKindOf("tipoCoordComando_A"), CallKind::kCoordType);
  EXPECT_EQ(CallKindOf("Termina"), CallKind::kTermina);
  EXPECT_EQ(CallKindOf("TerminaSerialX"), CallKind::kOther);
  EXPECT_EQ(CallKindOf("PegaVersao"), CallKind::kOther);

  // The port is the second argument; the 100 before it must not be taken for it.
  const ControlCall serial = ReadControlCall("IniciaSerial", false, {"100", "/dev/ttyS0", "1"});
  EXPECT_EQ(serial.port, "/dev/ttyS0");

  const ControlCall survey = ReadControlCall("iniciaarq", false, {"1/tmp/a.pgl", "2", "150", "1"});
  EXPECT_EQ(survey.kind, CallKind::kIniciaArq);
  EXPECT_EQ(survey.member, "iniciaarq");
  EXPECT_EQ(survey.path, "/tmp/a.pgl") << "the mode character is not part of the name";
  EXPECT_EQ(survey.interval, 2);
  EXPECT_TRUE(survey.continuous);
  // With the mode character alone, nothing is left for the path.
  EXPECT_EQ(ReadControlCall("IniciaArq", false, {"1"}).path, "");

  // All five integers are needed before there is a datum: the two below give none. The ASSERT
  // guards the dereference.
  const ControlCall datum = ReadControlCall("Datum", false, {"1", "-2", "x", "6378388", "5"});
  ASSERT_TRUE(datum.datum);
  EXPECT_EQ(*datum.datum, (DatumArguments{1, -2, 0, 6378388, 5})) << "a bad integer reads as 0";
  EXPECT_FALSE(ReadControlCall("Datum", false, {"1", "2"}).datum);

  const ControlCall put = ReadControlCall("TipoCoordComando_A", true, {"2"});
  EXPECT_TRUE(put.propertyPut);
  EXPECT_EQ(put.coordType, 2);

  // Feature codes: each start and the end that belongs to it.
  for (const int start : {5, 9, 17}) {
    // An end is its start plus one: 5 and 6, 9 and 10, 17 and 18.
    const ControlCall s =
        ReadControlCall("GravaFeicao", false, {std::to_string(start), "70000", "150", "poste"});
    EXPECT_TRUE(s.FeatureStart()) << start;
    EXPECT_FALSE(s.FeatureEnd()) << start;
    EXPECT_EQ(s.counter, 70000) << "the whole counter; the file keeps 16 bits of it";
    EXPECT_EQ(s.name, "poste");
    const ControlCall e =
        ReadControlCall("GravaFeicao", false, {std::to_string(start + 1), "1", "0", ""});
    EXPECT_TRUE(e.FeatureEnd()) << start + 1;
  }
  // Neither a code outside the three starts nor a 5 passed to another call opens a feature.
  EXPECT_FALSE(ReadControlCall("GravaFeicao", false, {"7", "1", "0", ""}).FeatureStart());
  EXPECT_FALSE(ReadControlCall("GravaAtrib", false, {"5", "1", "0", ""}).FeatureStart());

  const ControlCall attr = ReadControlCall("GravaAtrib", false, {"3", "material", "madeira"});
  EXPECT_EQ(attr.counter, 3);
  EXPECT_EQ(attr.name, "material");
  EXPECT_EQ(attr.value, "madeira");

  // The overload for a parsed statement takes typed values, here an integer, instead of strings.
  ScriptStatement st;
  st.name = "Inicia";
  st.args = {ScriptValue::Integer(2)};
  EXPECT_EQ(ReadControlCall(st).sensorType, 2);
}

}  // namespace
}  // namespace kvora::host
