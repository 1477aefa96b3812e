// field_host: the smallest useful host of the control. It registers the control's library,
// creates the control by its programmatic identifier, calls it early-bound through the
// IComKVORAc interface, activates it on a message loop (its acquisition timer runs there),
// and prints each SiRF fix that its event sink receives.
//
// Usage: field_host LIBRARY PORT [SECONDS]
//   LIBRARY  the installed libComKVORAax.so
//   PORT     the SiRF receiver's serial port (or kvora-sim's pseudo-terminal)
//   SECONDS  how long to listen (default 10)
// Exit status: 0 at least one fix was received, 1 none or a failure, 2 bad command line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/shell/interfaces.hpp"
#include "platform/com/activation.hpp"
#include "platform/com/bstr.hpp"
#include "platform/com/connection.hpp"
#include "platform/com/object.hpp"
#include "platform/com/variant.hpp"
#include "platform/kernel/clock.hpp"
#include "platform/ui/message_loop.hpp"

namespace com = kvora::com;
namespace shell = kvora::control::shell;

namespace {

// The event sink: an IDispatch that answers the control's event interface. The control calls
// Invoke with the event's dispatch id and its arguments in reverse order.
class FixPrinter final : public com::Object<com::IDispatch> {
 public:
  FixPrinter(com::Module* module, com::IUnknown* outer, int* fixes)
      : Object(module, outer), fixes_(fixes) {}

  com::HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count != nullptr) *count = 0;
    return com::S_OK;
  }
  com::HRESULT GetTypeInfo(std::uint32_t, com::LCID, com::ITypeInfo**) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT GetIDsOfNames(const com::IID&, const com::OLECHAR* const*, std::uint32_t, com::LCID,
                             com::DISPID*) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT Invoke(com::DISPID id, const com::IID&, com::LCID, std::uint16_t,
                      com::DISPPARAMS* params, com::VARIANT*, com::EXCEPINFO*,
                      std::uint32_t*) override {
    constexpr com::DISPID kSirf = 13;
    constexpr std::uint32_t kSirfArguments = 13;
    if (id != kSirf || params == nullptr || params->cArgs != kSirfArguments) return com::S_OK;
    // Argument k of 13 sits at rgvarg[12 - k]: X, Y, Z first, SN at 10, Ping at 11.
    auto arg = [&](int k) {
      std::int32_t v = 0;
      com::VariantToInt32(params->rgvarg[kSirfArguments - 1 - k], &v);
      return v;
    };
    const com::VARIANT& sn = params->rgvarg[kSirfArguments - 1 - 10];
    const bool fix = (sn.vt & com::VT_TYPEMASK) == com::VT_BSTR && sn.bstrVal != nullptr &&
                     !com::BstrView(sn.bstrVal).empty();
    if (!fix) {
      std::printf("no fix (receiver status %d)\n", arg(11));
      return com::S_OK;
    }
    ++*fixes_;
    std::printf("fix %.6f %.6f h %.2f m, UTM %.1f N %.1f E, %d satellites\n", arg(0) / 1e6,
                arg(1) / 1e6, arg(2) / 1e6, arg(3) / 10.0, arg(4) / 10.0, arg(8));
    std::fflush(stdout);
    return com::S_OK;
  }

 protected:
  void* FindInterface(const com::IID& iid) noexcept override {
    if (iid == shell::IComKVORAcEvents::kIid) return static_cast<com::IDispatch*>(this);
    return Object::FindInterface(iid);
  }

 private:
  int* fixes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: field_host LIBRARY PORT [SECONDS]\n");
    return 2;
  }
  const int seconds = argc == 4 ? std::atoi(argv[3]) : 10;
  std::string error;
  if (com::Failed(com::CallServerRegistration(argv[1], false, &error))) {
    std::fprintf(stderr, "field_host: registration failed: %s\n", error.c_str());
    return 1;
  }

  kvora::platform::MessageLoop loop(kvora::platform::SystemClock());
  int fixes = 0;
  {
    com::Activator activator;
    void* object = nullptr;
    if (com::Failed(activator.CreateInstance("ComKVORAax.ComKVORAc", nullptr,
                                             shell::IComKVORAc::kIid, &object))) {
      std::fprintf(stderr, "field_host: cannot create the control: %s\n",
                   activator.LastError().c_str());
      return 1;
    }
    auto control = com::ComPtr<shell::IComKVORAc>::AdoptVoid(object);

    // In place on our loop: the control makes its window, and so its timer, there.
    if (auto ole = control.As<shell::IOleObject>()) {
      ole->DoVerb(shell::OLEIVERB_INPLACEACTIVATE, nullptr, &loop);
    }
    void* sinkObject = nullptr;
    com::CreateObject<FixPrinter>(nullptr, nullptr, com::IID_IDispatch, &sinkObject, &fixes);
    auto sink = com::ComPtr<com::IDispatch>::AdoptVoid(sinkObject);
    com::ComPtr<com::IConnectionPointContainer> points;
    com::ComPtr<com::IConnectionPoint> point;
    std::uint32_t cookie = 0;
    if (com::Failed(com::QueryInto(control.Get(), points)) ||
        com::Failed(points->FindConnectionPoint(shell::IComKVORAcEvents::kIid, point.Put())) ||
        com::Failed(point->Advise(sink.Get(), &cookie))) {
      std::fprintf(stderr, "field_host: cannot connect to the control's events\n");
      return 1;
    }

    std::int32_t version = 0, accepted = 0;
    control->Inicia(1);                  // a SiRF receiver
    control->put_TipoCoordComando_A(1);  // latitude and longitude
    control->PegaVersao(&version);
    std::printf("control version %d\n", version);
    com::Bstr port(com::Utf8ToUtf16(argv[2]));
    control->IniciaSerial(50, port.Get(), 1, &accepted);
    std::printf("receiver %s\n", accepted != 0 ? "accepted" : "did not answer");

    if (accepted != 0) loop.RunFor(static_cast<std::int64_t>(seconds) * 1000);

    control->Termina();
    point->Unadvise(cookie);
    if (auto inPlace = control.As<shell::IOleInPlaceObject>()) inPlace->InPlaceDeactivate();
  }
  std::printf("%d fixes\n", fixes);
  return fixes > 0 ? 0 : 1;
}
