// The tables of COMKVORAAXLib. Parameter kinds keep the library's distinction between int and
// long, although both travel as 32-bit integers.
#include "control/shell/type_library.hpp"

#include <iterator>

#include "control/shell/identifiers.hpp"

namespace kvora::control::shell {
namespace {

using com::InvokeKind;
using com::MemberDesc;
using com::ParamDesc;
using com::ParamDir;
using com::ParamType;
using com::TypeDesc;
using com::TypeKind;

constexpr ParamType kInt = ParamType::kInt;
constexpr ParamType kLong = ParamType::kLong;
constexpr ParamType kBstr = ParamType::kBstr;

// ---- _IComKVORAcEvents ----

constexpr ParamDesc kComandoBParams[] = {
    {"NumSat", kInt}, {"IDs", kBstr}, {"Sint", kBstr}, {"Azim", kBstr}, {"Elev", kBstr},
};
constexpr ParamDesc kGarminParams[] = {
    {"Lat", kLong},    {"Lon", kLong},     {"Alt", kLong},     {"utm_N", kLong},
    {"utm_E", kLong},  {"LonVel", kLong},  {"LatVel", kLong},  {"AltVel", kLong},
    {"Epe", kLong},    {"Ehp", kLong},     {"Epv", kLong},     {"Fx", kLong},
    {"GpsTow", kLong}, {"MslHght", kLong}, {"LeapSec", kLong}, {"GrmnDays", kLong},
    {"TamArq", kLong}, {"SN", kBstr},      {"Status", kInt},   {"Prof", kInt},
};
constexpr ParamDesc kSirfParams[] = {
    {"X", kLong},   {"Y", kLong},   {"Z", kLong},   {"utm_N", kLong}, {"utm_E", kLong},
    {"PDOP", kInt}, {"WN", kInt},   {"TOW", kLong}, {"NumSat", kInt}, {"TamArq", kLong},
    {"SN", kBstr},  {"Ping", kInt}, {"Prof", kInt},
};
static_assert(std::size(kComandoBParams) == kComandoBArgumentCount);
static_assert(std::size(kGarminParams) == kGarminArgumentCount);
static_assert(std::size(kSirfParams) == kSirfArgumentCount);

constexpr MemberDesc kEventMembers[] = {
    {kDispidComando_B, InvokeKind::kMethod, "Comando_B", "method Comando_B", kComandoBParams},
    {kDispidGarmin, InvokeKind::kMethod, "Garmin", "method Garmin", kGarminParams},
    {kDispidSirf, InvokeKind::kMethod, "Sirf", "method Sirf", kSirfParams},
};

// ---- ComKVORAc ----

constexpr com::ImplTypeDesc kClassImplTypes[] = {
    {"IComKVORAc", com::IMPLTYPEFLAG_FDEFAULT},
    {"_IComKVORAcEvents", com::IMPLTYPEFLAG_FDEFAULT | com::IMPLTYPEFLAG_FSOURCE},
};

// ---- IComKVORAc ----

constexpr ParamDesc kGravaFeicaoParams[] = {
    {"Acao", kInt}, {"Contador", kInt}, {"Altura", kInt}, {"Feicao", kBstr}};
constexpr ParamDesc kTipoCoordGetParams[] = {
    {"pVal", ParamType::kEnum, ParamDir::kRetval, "CoordsComando_A"}};
constexpr ParamDesc kTipoCoordPutParams[] = {
    {"newVal", ParamType::kEnum, ParamDir::kIn, "CoordsComando_A"}};
constexpr ParamDesc kIniciaSerialParams[] = {
    {"Elev", kInt}, {"Porta", kBstr}, {"pIntervGrav", kInt}, {"pVal", kLong, ParamDir::kRetval}};
constexpr ParamDesc kIniciaArqParams[] = {
    {"Filename", kBstr}, {"pIntervGrav", kInt}, {"AltAnt", kInt}, {"GravCont", kInt}};
constexpr ParamDesc kGravaAtribParams[] = {
    {"Contador", kInt}, {"Atributo", kBstr}, {"Valor", kBstr}};
constexpr ParamDesc kIniciaParams[] = {{"pTipoSensor", kInt}};
constexpr ParamDesc kPegaVersaoParams[] = {{"pVal", kInt, ParamDir::kRetval}};
constexpr ParamDesc kDatumParams[] = {
    {"Dx", kInt}, {"Dy", kInt}, {"Dz", kInt}, {"a", kInt}, {"f", kInt}};
constexpr ParamDesc kIniciaArqEchoParams[] = {{"NomeArq", kBstr}, {"pIntervGrav", kInt}};
constexpr ParamDesc kIniciaEchoParams[] = {
    {"pPorta", kBstr}, {"pDraft", kInt}, {"pVelSom", kInt}, {"pVal", kLong, ParamDir::kRetval}};

constexpr MemberDesc kInterfaceMembers[] = {
    {kDispidTermina, InvokeKind::kMethod, "Termina", "method Termina"},
    {kDispidTerminaSerial, InvokeKind::kMethod, "TerminaSerial", "method TerminaSerial"},
    {kDispidGravaFeicao, InvokeKind::kMethod, "GravaFeicao", "method GravaFeicao",
     kGravaFeicaoParams},
    {kDispidTerminaArq, InvokeKind::kMethod, "TerminaArq", "method TerminaArq"},
    {kDispidTipoCoordComando_A, InvokeKind::kPropertyGet, "TipoCoordComando_A",
     "property TipoCoordComando_A", kTipoCoordGetParams},
    {kDispidTipoCoordComando_A, InvokeKind::kPropertyPut, "TipoCoordComando_A",
     "property TipoCoordComando_A", kTipoCoordPutParams},
    {kDispidIniciaSerial, InvokeKind::kMethod, "IniciaSerial", "method IniciaSerial",
     kIniciaSerialParams},
    {kDispidAcertaHora, InvokeKind::kMethod, "AcertaHora", "method AcertaHora"},
    {kDispidIniciaArq, InvokeKind::kMethod, "IniciaArq", "method IniciaArq", kIniciaArqParams},
    {kDispidGravaAtrib, InvokeKind::kMethod, "GravaAtrib", "method GravaAtrib", kGravaAtribParams},
    {kDispidInicia, InvokeKind::kMethod, "Inicia", "method Inicia", kIniciaParams},
    {kDispidPegaVersao, InvokeKind::kMethod, "PegaVersao", "method PegaVersao", kPegaVersaoParams},
    {kDispidDatum, InvokeKind::kMethod, "Datum", "method Datum", kDatumParams},
    {kDispidIniciaArqEcho, InvokeKind::kMethod, "IniciaArqEcho", "method IniciaArqEcho",
     kIniciaArqEchoParams},
    {kDispidIniciaEcho, InvokeKind::kMethod, "IniciaEcho", "method IniciaEcho", kIniciaEchoParams},
};

// ---- CoordsComando_A ----

constexpr com::EnumValueDesc kCoordsValues[] = {
    {"COORDS_XYZ", 0},
    {"COORDS_LATLONG", 1},
    {"COORDS_UTM", 2},
};

constexpr TypeDesc kTypes[] = {
    {.kind = TypeKind::kDispInterface,
     .guid = kIidIComKVORAcEvents,
     .name = "_IComKVORAcEvents",
     .help = "_IComKVORAcEvents Interface",
     .flags = com::TYPEFLAG_FDISPATCHABLE,
     .members = kEventMembers},
    {.kind = TypeKind::kCoClass,
     .guid = kClsidComKVORAc,
     .name = "ComKVORAc",
     .help = "ComKVORAc Class",
     .flags = com::TYPEFLAG_FCANCREATE,
     .implTypes = kClassImplTypes},
    {.kind = TypeKind::kDualInterface,
     .guid = kIidIComKVORAc,
     .name = "IComKVORAc",
     .help = "IComKVORAc Interface",
     .flags = com::TYPEFLAG_FDUAL | com::TYPEFLAG_FOLEAUTOMATION | com::TYPEFLAG_FDISPATCHABLE,
     .members = kInterfaceMembers},
    {.kind = TypeKind::kEnum,
     .guid = {},
     .name = "CoordsComando_A",
     .help = "",
     .values = kCoordsValues},
};

constexpr com::TypeLibDesc kTypeLib{kLibidComKVORAax,
                                    "COMKVORAAXLib",
                                    "ComKVORAax 1.0 Type Library",
                                    kTypeLibMajorVersion,
                                    kTypeLibMinorVersion,
                                    0,
                                    kTypes};

}  // namespace

const com::TypeLibDesc& TypeLibrary() noexcept { return kTypeLib; }

}  // namespace kvora::control::shell
