// Table-driven dispatch over a small dual test object: name look-up without regard to case,
// the failure statuses of Invoke, argument coercion, out-parameters and property access, and
// the type information served from the same tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/com/dispatch.hpp"
#include "platform/com/object.hpp"

namespace kvora::com {
namespace {

constexpr IID kISurveyorIid{
    0x6B1D0C61, 0x0F4E, 0x4C8B, {0x9A, 0x10, 0x51, 0x2E, 0x7D, 0x33, 0x0A, 0x01}};
constexpr IID kEventsIid{
    0x6B1D0C62, 0x0F4E, 0x4C8B, {0x9A, 0x10, 0x51, 0x2E, 0x7D, 0x33, 0x0A, 0x01}};
constexpr CLSID kSurveyorClsid{
    0x6B1D0C63, 0x0F4E, 0x4C8B, {0x9A, 0x10, 0x51, 0x2E, 0x7D, 0x33, 0x0A, 0x01}};
constexpr Guid kLibId{0x6B1D0C64, 0x0F4E, 0x4C8B, {0x9A, 0x10, 0x51, 0x2E, 0x7D, 0x33, 0x0A, 0x01}};

constexpr ParamDesc kStoreParams[] = {
    {"Count", ParamType::kInt}, {"Name", ParamType::kBstr}, {"Scale", ParamType::kShort}};
constexpr ParamDesc kTotalParams[] = {{"pVal", ParamType::kLong, ParamDir::kRetval}};
constexpr ParamDesc kModeGetParams[] = {{"pVal", ParamType::kEnum, ParamDir::kRetval, "Modes"}};
constexpr ParamDesc kModePutParams[] = {{"newVal", ParamType::kEnum, ParamDir::kIn, "Modes"}};
constexpr ParamDesc kSwapParams[] = {{"Value", ParamType::kInt},
                                     {"pOld", ParamType::kLong, ParamDir::kOut}};
constexpr MemberDesc kSurveyorMembers[] = {
    {2, InvokeKind::kMethod, "Reset", "method Reset"},
    {5, InvokeKind::kMethod, "Store", "method Store", kStoreParams},
    {7, InvokeKind::kMethod, "Total", "method Total", kTotalParams},
    {10, InvokeKind::kPropertyGet, "Mode", "property Mode", kModeGetParams},
    {10, InvokeKind::kPropertyPut, "Mode", "property Mode", kModePutParams},
    {11, InvokeKind::kMethod, "Swap", "method Swap", kSwapParams},
};
constexpr ParamDesc kFixParams[] = {{"Lat", ParamType::kLong}, {"SN", ParamType::kBstr}};
constexpr MemberDesc kEventMembers[] = {{13, InvokeKind::kMethod, "Fix", "method Fix", kFixParams}};
constexpr ImplTypeDesc kSurveyorImpl[] = {
    {"ISurveyor", IMPLTYPEFLAG_FDEFAULT},
    {"_ISurveyorEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
constexpr EnumValueDesc kModeValues[] = {{"MODE_A", 0}, {"MODE_B", 1}};
constexpr TypeDesc kTypes[] = {
    {.kind = TypeKind::kDispInterface,
     .guid = kEventsIid,
     .name = "_ISurveyorEvents",
     .help = "_ISurveyorEvents Interface",
     .members = kEventMembers},
    {.kind = TypeKind::kCoClass,
     .guid = kSurveyorClsid,
     .name = "Surveyor",
     .help = "Surveyor Class",
     .flags = TYPEFLAG_FCANCREATE,
     .implTypes = kSurveyorImpl},
    {.kind = TypeKind::kDualInterface,
     .guid = kISurveyorIid,
     .name = "ISurveyor",
     .help = "ISurveyor Interface",
     .flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE,
     .members = kSurveyorMembers},
    {.kind = TypeKind::kEnum, .guid = {}, .name = "Modes", .help = "", .values = kModeValues},
};
constexpr TypeLibDesc kLib{kLibId, "SURVEYLib", "Survey 1.0 Type Library", 1, 0, 0, kTypes};
constexpr DispatchTable kSurveyorDispatch(kLib, kTypes[2]);

class ISurveyor : public IDispatch {
 public:
  static constexpr IID kIid = kISurveyorIid;
  using BaseInterface = IDispatch;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Store(std::int32_t count, BSTR name, std::int32_t scale) = 0;
  virtual HRESULT Total(std::int32_t* value) = 0;
  virtual HRESULT GetMode(std::int32_t* value) = 0;
  virtual HRESULT PutMode(std::int32_t value) = 0;
  virtual HRESULT Swap(std::int32_t value, std::int32_t* old) = 0;

 protected:
  ~ISurveyor() = default;
};

// The test object: a dual interface whose dispatch side maps each id to the direct entry.
class Surveyor final : public Object<ISurveyor> {
 public:
  Surveyor(Module* module, IUnknown* outer) : Object(module, outer) {}

  HRESULT Reset() override {
    total = 0;
    return S_OK;
  }
  HRESULT Store(std::int32_t count, BSTR name, std::int32_t scale) override {
    total += count * scale;
    lastName = BstrView(name);
    return S_OK;
  }
  HRESULT Total(std::int32_t* value) override {
    *value = total;
    return S_OK;
  }
  HRESULT GetMode(std::int32_t* value) override {
    *value = mode;
    return S_OK;
  }
  HRESULT PutMode(std::int32_t value) override {
    mode = value;
    return S_OK;
  }
  HRESULT Swap(std::int32_t value, std::int32_t* old) override {
    *old = total;
    total = value;
    return S_OK;
  }

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    return kSurveyorDispatch.GetTypeInfoCount(count);
  }
  HRESULT GetTypeInfo(std::uint32_t index, LCID, ITypeInfo** info) override {
    return kSurveyorDispatch.GetTypeInfo(OwnerModule(), index, info);
  }
  HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, std::uint32_t count, LCID,
                        DISPID* ids) override {
    return kSurveyorDispatch.GetIDsOfNames(iid, names, count, ids);
  }
  HRESULT Invoke(DISPID id, const IID& iid, LCID, std::uint16_t flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* exception, std::uint32_t* argError) override {
    return kSurveyorDispatch.Invoke(
        id, iid, flags, params, result, exception, argError,
        [this](const MemberDesc& m, DispatchArgs& a) -> HRESULT {
          switch (m.id) {
            case 2:
              return Reset();
            case 5:
              return Store(a.Int(0), a.String(1), a.Int(2));
            case 7:
              return Total(a.Out(0));
            case 10:
              return m.kind == InvokeKind::kPropertyGet ? GetMode(a.Out(0)) : PutMode(a.Int(0));
            case 11:
              return Swap(a.Int(0), a.Out(1));
          }
          return DISP_E_MEMBERNOTFOUND;
        });
  }

  std::int32_t total = 0;
  std::int32_t mode = 0;
  std::u16string lastName;
};

// Arguments in natural order, kept reversed as Invoke wants them; cleared at the end.
class Args {
 public:
  explicit Args(std::vector<VARIANT> natural) : values_(std::move(natural)) {
    std::reverse(values_.begin(), values_.end());
  }
  ~Args() {
    for (VARIANT& v : values_) VariantClear(&v);
  }
  DISPPARAMS* Params(std::vector<DISPID> named = {}) {
    named_ = std::move(named);
    params_ = {values_.data(), named_.empty() ? nullptr : named_.data(),
               static_cast<std::uint32_t>(values_.size()),
               static_cast<std::uint32_t>(named_.size())};
    return &params_;
  }

 private:
  std::vector<VARIANT> values_;
  std::vector<DISPID> named_;
  DISPPARAMS params_{};
};

// Hands the value over to a plain VARIANT, which the caller then owns.
VARIANT Take(Variant&& v) {
  const VARIANT out = v;
  VariantInit(&v);
  return out;
}
VARIANT Typed(VARTYPE vt, std::int64_t value) { return Take(Variant::OfType(vt, value)); }
VARIANT I4(std::int32_t value) { return Typed(VT_I4, value); }
VARIANT Str(std::u16string_view text) { return Take(Variant::String(text)); }
VARIANT Missing() { return Take(Variant::Error(DISP_E_PARAMNOTFOUND)); }
VARIANT RefI4(std::int32_t* p) { return Take(Variant::ByRefI4(p)); }

class SurveyorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* p = nullptr;
    ASSERT_EQ(CreateObject<Surveyor>(&module, nullptr, IID_IDispatch, &p), S_OK);
    dispatch = ComPtr<IDispatch>::AdoptVoid(p);
    surveyor = static_cast<Surveyor*>(static_cast<ISurveyor*>(dispatch.Get()));
  }

  HRESULT Call(DISPID id, std::uint16_t flags, DISPPARAMS* params, VARIANT* result = nullptr,
               std::uint32_t* argError = nullptr) {
    return dispatch->Invoke(id, IID_NULL, 1024, flags, params, result, nullptr, argError);
  }

  Module module;
  ComPtr<IDispatch> dispatch;
  Surveyor* surveyor = nullptr;
};

TEST_F(SurveyorTest, LooksUpNamesWithoutRegardToCase) {
  for (const char16_t* name : {u"Store", u"store", u"STORE", u"sToRe"}) {
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 5);
  }
  const char16_t* withParams[] = {u"store", u"SCALE", u"count"};
  DISPID ids[3];
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, withParams, 3, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 5);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 0);

  // A property's write is found by the name its read shares.
  const char16_t* putParam[] = {u"mode", u"NEWVAL"};
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, putParam, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[1], 0);

  const char16_t* unknown[] = {u"Stor"};
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  const char16_t* badParam[] = {u"Store", u"Nome", u"Name"};
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, badParam, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 5);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  EXPECT_EQ(ids[2], 1);
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_IDispatch, unknown, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(SurveyorTest, InvokeFailsClearlyAndSaysWhichArgument) {
  struct Case {
    const char* legend;
    DISPID id;
    std::uint16_t flags;
    std::vector<VARIANT> natural;
    HRESULT want;
    std::uint32_t wantArgError;  // index in rgvarg (the last argument is 0)
  };
  constexpr std::uint32_t kNone = 99;
  std::vector<Case> cases;
  cases.push_back({"unknown id", 3, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, kNone});
  cases.push_back(
      {"a gap", 9, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND, kNone});
  cases.push_back(
      {"write to a method", 5, DISPATCH_PROPERTYPUT, {I4(1)}, DISP_E_MEMBERNOTFOUND, kNone});
  cases.push_back(
      {"read called as a method only", 10, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, kNone});
  cases.push_back({"too few", 5, DISPATCH_METHOD, {I4(1), Str(u"a")}, DISP_E_BADPARAMCOUNT, kNone});
  cases.push_back({"too many", 2, DISPATCH_METHOD, {I4(1)}, DISP_E_BADPARAMCOUNT, kNone});
  cases.push_back({"retval passed", 7, DISPATCH_METHOD, {I4(1)}, DISP_E_BADPARAMCOUNT, kNone});
  cases.push_back({"string for int",
                   5,
                   DISPATCH_METHOD,
                   {Str(u"1"), Str(u"a"), I4(1)},
                   DISP_E_TYPEMISMATCH,
                   2});
  cases.push_back(
      {"int for string", 5, DISPATCH_METHOD, {I4(1), I4(2), I4(1)}, DISP_E_TYPEMISMATCH, 1});
  cases.push_back(
      {"short overflows", 5, DISPATCH_METHOD, {I4(1), Str(u"a"), I4(40000)}, DISP_E_OVERFLOW, 0});
  cases.push_back(
      {"missing", 5, DISPATCH_METHOD, {I4(1), Missing(), I4(1)}, DISP_E_PARAMNOTOPTIONAL, 1});
  cases.push_back(
      {"out not by reference", 11, DISPATCH_METHOD, {I4(1), I4(2)}, DISP_E_TYPEMISMATCH, 0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Args args(c.natural);
    std::uint32_t argError = kNone;
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(Call(c.id, c.flags, args.Params(), &result, &argError), c.want);
    EXPECT_EQ(argError, c.wantArgError);
    EXPECT_EQ(surveyor->total, 0) << "a failed call reached the object";
  }
  Args none({});
  EXPECT_EQ(dispatch->Invoke(2, IID_IDispatch, 0, DISPATCH_METHOD, none.Params(), nullptr, nullptr,
                             nullptr),
            DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(Call(2, DISPATCH_METHOD, nullptr), E_INVALIDARG);
}

TEST_F(SurveyorTest, CoercesIntegerKindsAndPassesStringsThrough) {
  Args args({Typed(VT_UI1, 7), Str(u"Feicao"), Typed(VT_I2, -2)});
  EXPECT_EQ(Call(5, DISPATCH_METHOD, args.Params()), S_OK);
  EXPECT_EQ(surveyor->total, -14);
  EXPECT_EQ(surveyor->lastName, u"Feicao");

  // VT_BOOL true counts as -1; VT_INT and by-reference forms are accepted as well.
  std::int32_t byRef = 3;
  Args more({Take(Variant::Bool(true)), Str(u""), RefI4(&byRef)});
  EXPECT_EQ(Call(5, DISPATCH_METHOD, more.Params()), S_OK);
  EXPECT_EQ(surveyor->total, -17);

  // A null string is the empty string.
  VARIANT nullString;
  VariantInit(&nullString);
  nullString.vt = VT_BSTR;
  Args empty({Typed(VT_INT, 1), nullString, I4(1)});
  EXPECT_EQ(Call(5, DISPATCH_METHOD, empty.Params()), S_OK);
  EXPECT_TRUE(surveyor->lastName.empty());
}

TEST_F(SurveyorTest, ReturnsOutParameterAsResultAndThroughReferences) {
  surveyor->total = 1201;
  Args none({});
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(7, DISPATCH_METHOD | DISPATCH_PROPERTYGET, none.Params(), &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 1201);
  // Without a place for the result the call still runs.
  EXPECT_EQ(Call(7, DISPATCH_METHOD, none.Params()), S_OK);

  std::int32_t old = -5;
  Args swap({I4(-1), RefI4(&old)});
  ASSERT_EQ(Call(11, DISPATCH_METHOD, swap.Params(), &result), S_OK);
  EXPECT_EQ(old, 1201);
  EXPECT_EQ(surveyor->total, -1);
  EXPECT_EQ(result.vt, VT_EMPTY);

  VARIANT holder = Str(u"replaced");  // an [out] through a variant reference releases what it held
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &holder;
  Args swapVariant({I4(9), ref});
  ASSERT_EQ(Call(11, DISPATCH_METHOD, swapVariant.Params()), S_OK);
  EXPECT_EQ(holder.vt, VT_I4);
  EXPECT_EQ(holder.lVal, -1);
}

TEST_F(SurveyorTest, ReadsAndWritesPropertyWithNamedValue) {
  Args value({I4(5)});
  ASSERT_EQ(Call(10, DISPATCH_PROPERTYPUT, value.Params({DISPID_PROPERTYPUT})), S_OK);
  EXPECT_EQ(surveyor->mode, 5);  // any value is stored: the enumeration is not checked
  Args none({});
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(10, DISPATCH_PROPERTYGET, none.Params(), &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 5);

  // A named argument that is not a parameter.
  Args wrong({I4(1)});
  std::uint32_t argError = 99;
  EXPECT_EQ(Call(10, DISPATCH_PROPERTYPUT, wrong.Params({4}), nullptr, &argError),
            DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(argError, 0u);
}

TEST_F(SurveyorTest, AcceptsNamedArgumentsInAnyOrder) {
  // Store(Scale:=3, Count:=4, Name:="x") with the ids GetIDsOfNames gave: the named arguments
  // take rgvarg's first places, each with its id.
  VARIANT values[] = {I4(3), I4(4), Str(u"x")};
  DISPID named[] = {2, 0, 1};
  DISPPARAMS params{values, named, 3, 3};
  EXPECT_EQ(Call(5, DISPATCH_METHOD, &params), S_OK);
  EXPECT_EQ(surveyor->total, 12);
  EXPECT_EQ(surveyor->lastName, u"x");
  for (VARIANT& v : values) VariantClear(&v);
}

TEST_F(SurveyorTest, ServesTypeInformationFromTheTables) {
  std::uint32_t count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(dispatch->GetTypeInfo(1, 0, info.Put()), DISP_E_BADINDEX);
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.Put()), S_OK);
  EXPECT_EQ(module.ObjectCount(), 3u);  // the object, the type information and its library

  Bstr name, help;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.Put(), help.Put()), S_OK);
  EXPECT_EQ(name.View(), u"ISurveyor");
  EXPECT_EQ(help.View(), u"ISurveyor Interface");
  ASSERT_EQ(info->GetDocumentation(10, nullptr, help.Put()), S_OK);
  EXPECT_EQ(help.View(), u"property Mode");
  EXPECT_EQ(info->GetDocumentation(3, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

  BSTR names[4] = {};
  std::uint32_t got = 0;
  ASSERT_EQ(info->GetNames(5, names, 4, &got), S_OK);
  ASSERT_EQ(got, 4u);
  EXPECT_EQ(BstrView(names[0]), u"Store");
  EXPECT_EQ(BstrView(names[3]), u"Scale");
  for (BSTR n : names) SysFreeString(n);

  // From the interface to its library, to the class, to the class's default source interface.
  ComPtr<ITypeLib> lib;
  std::uint32_t index = 0;
  ASSERT_EQ(info->GetContainingTypeLib(lib.Put(), &index), S_OK);
  EXPECT_EQ(index, 2u);
  ASSERT_EQ(lib->GetDocumentation(-1, name.Put(), help.Put()), S_OK);
  EXPECT_EQ(name.View(), u"SURVEYLib");
  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kSurveyorClsid, coclass.Put()), S_OK);
  std::int32_t flags = 0;
  ASSERT_EQ(coclass->GetImplTypeFlags(1, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  ComPtr<ITypeInfo> events;
  ASSERT_EQ(coclass->GetRefTypeInfoOfImplType(1, events.Put()), S_OK);
  const TypeDesc* desc = nullptr;
  ASSERT_EQ(events->GetTypeDesc(&desc), S_OK);
  EXPECT_EQ(desc->guid, kEventsIid);
  EXPECT_EQ(coclass->GetRefTypeInfoOfImplType(2, events.Put()), TYPE_E_ELEMENTNOTFOUND);

  info.Reset();
  lib.Reset();
  coclass.Reset();
  dispatch.Reset();
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

}  // namespace
}  // namespace kvora::com
