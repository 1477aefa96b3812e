// ComKVORAc: the control object. It owns its state record, its ports and its files, runs the
// acquisition tick on timer 1 of its window, and offers the fifteen entries of IComKVORAc as
// member functions. The decoders reach the outside through it (DecoderServices).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/file_status.hpp"
#include "platform/kernel/clock.hpp"
#include "platform/kernel/file.hpp"
#include "platform/kernel/serial_device.hpp"
#include "platform/ui/message_box.hpp"
#include "platform/ui/message_loop.hpp"
#include "serial/serial_port.hpp"
#include "state/control_events.hpp"
#include "state/control_state.hpp"
#include "state/decoder_services.hpp"

namespace kvora::control {

// The record and the event types the control fires stand one layer down, shared with the decoders.
using namespace kvora::state;

/// The platform services a control uses. A null member takes the default: the POSIX port
/// opener and file system, the system clock, the standard-error presenter. All must outlive the
/// control.
struct ControlEnvironment {
  platform::SerialOpener* serialOpener = nullptr;
  platform::FileSystem* fileSystem = nullptr;
  platform::Clock* clock = nullptr;
  platform::MessageBoxPresenter* presenter = nullptr;
  /// The loop on which the control makes its window when it needs one before being activated;
  /// null: the calling thread's loop (MessageLoop::Current()) at that moment.
  platform::MessageLoop* messageLoop = nullptr;
  /// The folder of the raw-stream file (dados/teste.pgl under it); empty: DataDirectory() when a
  /// recording starts.
  std::string dataDirectory;
};

/// Status of every entry: success (S_OK).
inline constexpr std::int32_t kStatusOk = 0;
/// `PegaVersao`.
inline constexpr std::int32_t kComponentVersion = 1201;
/// The acquisition timer: timer 1 of the control's window, every 100 ms.
inline constexpr std::uint32_t kAcquisitionTimerId = 1;
inline constexpr std::uint32_t kAcquisitionPeriodMs = 100;
/// What was appended reaches the disk at least this often (and at each feature's end), so that
/// a dead battery costs seconds of a session, not the session.
inline constexpr std::int64_t kSyncPeriodMs = 10000;
/// The raw-stream file, under the data folder.
inline constexpr std::string_view kRawStreamRelativePath = "dados/teste.pgl";

inline constexpr std::u16string_view kClockNotSetText = u"Não foi possível acertar a hora.";
/// `AcertaHora` sets the clock from a fix no older than the recording interval plus this: an
/// older one means the receiver went silent or the session ended.
inline constexpr std::int64_t kFixFreshnessMarginMs = 2000;

/// Whoever owns the control (the COM object around it) and must outlive every tick: a host
/// handler may let go of its last reference from inside an event, and the tick goes on after
/// the event returns.
class ControlOwner {
 public:
  virtual void HoldOwner() noexcept = 0;
  /// May destroy the owner, and the control with it.
  virtual void ReleaseOwner() noexcept = 0;

 protected:
  ~ControlOwner() = default;
};

class ComKVORAc : public DecoderServices {
 public:
  explicit ComKVORAc(const ControlEnvironment& environment = {});
  /// Stops the timer, destroys the window, closes the ports and the files.
  ~ComKVORAc() override;
  ComKVORAc(const ComKVORAc&) = delete;
  ComKVORAc& operator=(const ComKVORAc&) = delete;

  // IComKVORAc, in the order of the interface. Strings are UTF-16, owned by the caller.
  std::int32_t Termina();
  std::int32_t TerminaSerial();
  std::int32_t GravaFeicao(std::int32_t Acao, std::int32_t Contador, std::int32_t Altura,
                           std::u16string_view Feicao);
  std::int32_t TerminaArq();
  std::int32_t get_TipoCoordComando_A(std::int32_t* pVal);
  std::int32_t put_TipoCoordComando_A(std::int32_t newVal);
  std::int32_t IniciaSerial(std::int32_t Elev, std::u16string_view Porta, std::int32_t pIntervGrav,
                            std::int32_t* pVal);
  std::int32_t AcertaHora();
  std::int32_t IniciaArq(std::u16string_view Filename, std::int32_t pIntervGrav,
                         std::int32_t AltAnt, std::int32_t GravCont);
  std::int32_t GravaAtrib(std::int32_t Contador, std::u16string_view Atributo,
                          std::u16string_view Valor);
  std::int32_t Inicia(std::int32_t pTipoSensor);
  std::int32_t PegaVersao(std::int32_t* pVal);
  std::int32_t Datum(std::int32_t Dx, std::int32_t Dy, std::int32_t Dz, std::int32_t a,
                     std::int32_t f);
  std::int32_t IniciaArqEcho(std::u16string_view NomeArq, std::int32_t pIntervGrav);
  std::int32_t IniciaEcho(std::u16string_view pPorta, std::int32_t pDraft, std::int32_t pVelSom,
                          std::int32_t* pVal);

  /// In-place activation: the control makes its window on the host's loop (moving it there from
  /// another loop, the running timer with it). The loop must outlive the control or a Deactivate.
  void Activate(platform::MessageLoop& loop);
  /// Destroys the window. A running acquisition resumes with the next Activate or IniciaSerial.
  void Deactivate();

  /// Installs the target of the events (null: events are dropped). Not owned.
  void SetEventTarget(ControlEvents* target) noexcept { events_ = target; }
  /// Installs the owner held for each tick that the window's timer delivers (null: none).
  void SetOwner(ControlOwner* owner) noexcept { owner_ = owner; }

  /// The handler of the window's timer messages: one poll of the GPS and echo ports.
  void AcquisitionTick() { Tick(true); }
  /// How many coming ticks would find the ports empty and do nothing but count, and the ports'
  /// descriptors that end that: the loop sleeps through them instead of waking for each.
  platform::QuietTicks QuietTicksAhead() const noexcept;
  /// Stands for ticks that passed with the ports empty: each runs as a tick that read nothing.
  void CountQuietTicks(std::uint32_t passed);

  // DecoderServices, for the decoders inside a tick.
  void FireComandoB(const ComandoBEvent& e) override;
  void FireGarmin(const GarminEvent& e) override;
  void FireSirf(const SirfEvent& e) override;
  std::size_t WriteDataFile(const std::uint8_t* bytes, std::size_t count) override;
  void WriteRawStream(const std::uint8_t* bytes, std::size_t count) override;
  void WriteEchoFile(const char* bytes, std::size_t count) override;
  void ShowMessageBox(const char16_t* text, const char16_t* caption) override;

  /// The state record, for the COM shell and for tests.
  ControlState& State() noexcept { return state_; }
  const ControlState& State() const noexcept { return state_; }
  /// The window (0 while there is none) and the loop it lives on (null likewise).
  platform::WindowId Window() const noexcept { return window_; }
  platform::MessageLoop* Loop() const noexcept { return loop_; }
  /// Between IniciaSerial and TerminaSerial.
  bool TimerRunning() const noexcept { return timerRunning_; }
  /// How a recording's file has taken what was written to it since it was created.
  const FileWriteStatus& FileStatus(WrittenFile file) const noexcept {
    return fileStatus_[static_cast<std::uint32_t>(file)];
  }

 private:
  serial::SerialContext Link() noexcept;
  void MakeWindow(platform::MessageLoop& loop);
  void StartTimer();
  void StopTimer();
  void CloseFileMember(platform::Handle& file, platform::FileSync sync);
  /// A file of `role` was created (or not: `createError`): its account starts again.
  void StartFileStatus(WrittenFile role, platform::Handle file, int createError);
  /// Counts an append the file of `role` took or did not take.
  void NoteAppend(WrittenFile role, const platform::IoResult& r, std::size_t count);
  /// Brings what the open files took since their last sync onto the disk.
  void SyncFiles();
  /// Keeps a file's header until the file takes it: nothing may land in a file ahead of it.
  void HoldHeader(WrittenFile role, const void* bytes, std::size_t count);
  /// Tries the held header of `role` again; whether the file holds its header now.
  bool FlushHeader(WrittenFile role, platform::Handle file);
  /// One append of a record, a line or a chunk, behind the file's header.
  platform::IoResult AppendBehindHeader(WrittenFile role, platform::Handle file, const void* bytes,
                                        std::size_t count);
  void CloseRecordingFiles();
  void CloseEverything();
  /// One tick; without `readPorts` it runs as one that found the ports empty.
  void Tick(bool readPorts);
  /// Notes when `gpsTime` changed (a fix arrived) and the GPS time it stands for.
  void NoteFix() noexcept;
  /// Drops the fix of an earlier session: the clock is set only from a fix of this one.
  void ForgetFix() noexcept;

  ControlState state_{};
  platform::PortTable ports_;
  platform::FileTable files_;
  std::array<FileWriteStatus, kWrittenFileCount> fileStatus_{};
  std::array<bool, kWrittenFileCount> unsynced_{};
  std::int64_t lastSyncMs_ = 0;
  bool rawStreamExpected_ = false;  ///< between IniciaArq and the end of its recording
  /// Room for the largest header: the survey data file's record, the echo file's three lines.
  static constexpr std::size_t kHeldHeaderSize = 256;
  struct HeldHeader {
    std::array<std::uint8_t, kHeldHeaderSize> bytes{};
    std::size_t length = 0;
  };
  std::array<HeldHeader, kWrittenFileCount> heldHeaders_{};
  bool holdingEchoHeader_ = false;  ///< the echo file's header lines are being gathered
  platform::SerialOpener* opener_;
  platform::FileSystem* fileSystem_;
  platform::Clock* clock_;
  platform::MessageBoxPresenter* presenter_;
  platform::MessageLoop* preferredLoop_;
  std::string dataDirectory_;

  ControlEvents* events_ = nullptr;
  ControlOwner* owner_ = nullptr;
  platform::MessageLoop* loop_ = nullptr;
  platform::WindowId window_ = 0;
  bool timerRunning_ = false;

  // The latest fix, as AcertaHora uses it.
  platform::SystemTime fixSeen_{};  ///< `gpsTime` when it last changed
  std::int64_t fixArrivedMs_ = 0;   ///< when, on the monotonic clock
  bool fixHasTime_ = false;         ///< it carried a week: fixGps_ holds its GPS time
  platform::FileTime fixGps_ = 0;
  std::int32_t fixLeapSeconds_ = 0;  ///< GPS - UTC a Garmin receiver sent with it
};

}  // namespace kvora::control
