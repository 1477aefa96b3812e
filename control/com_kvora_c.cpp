// The control's methods, its acquisition tick and the services it offers the decoders.
// Control records (header, feature, attribute) are built in local buffers, not in `frameBuffer`:
// the decoders keep the frame being received there, and a record written between two ticks
// would otherwise destroy it.
#include "control/com_kvora_c.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "bytes/byte_order.hpp"
#include "echo/echo_stream.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/garmin_stream.hpp"
#include "gps/gps_time.hpp"
#include "gps/sirf_stream.hpp"
#include "platform/kernel/utf.hpp"
#include "recording/records.hpp"
#include "serial/garmin_link.hpp"
#include "serial/sirf_setup.hpp"

namespace kvora::control {
namespace {

constexpr std::int32_t kSensorSirf = 1;
constexpr std::int32_t kSensorGarmin = 2;
constexpr std::uint32_t kEchoBaud = 9600;
constexpr char16_t kPlainModeCharacter = u'1';
/// Garmin packet 51: GPS - UTC leap seconds, signed 16-bit; days from 1989-12-31 to the start of
/// the week, signed 32-bit.
constexpr std::size_t kPvtLeapSecondsOffset = 58;
constexpr std::size_t kPvtDaysOffset = 60;
constexpr std::int32_t kLongestInterval = 10;

/// IniciaArq stores each transfer reply up to the end of its packet within this many bytes.
static_assert(recording::kTransferReplySearchLength <= kGarminReplyBufferSize);

platform::SerialOpener& DefaultSerialOpener() {
  static platform::PosixSerialOpener opener;
  return opener;
}

platform::FileSystem& DefaultFileSystem() {
  static platform::PosixFileSystem fileSystem;
  return fileSystem;
}

template <class T>
T& Or(T* given, T& fallback) {
  return given != nullptr ? *given : fallback;
}

}  // namespace

ComKVORAc::ComKVORAc(const ControlEnvironment& environment)
    : opener_(&Or(environment.serialOpener, DefaultSerialOpener())),
      fileSystem_(&Or(environment.fileSystem, DefaultFileSystem())),
      clock_(&Or(environment.clock, platform::SystemClock())),
      presenter_(&Or(environment.presenter, platform::DefaultMessageBoxPresenter())),
      preferredLoop_(environment.messageLoop),
      dataDirectory_(environment.dataDirectory) {}

ComKVORAc::~ComKVORAc() {
  CloseEverything();
  Deactivate();
}

serial::SerialContext ComKVORAc::Link() noexcept {
  return serial::SerialContext{ports_, *opener_, *clock_, *presenter_};
}

// ---- Window and timer ----

void ComKVORAc::MakeWindow(platform::MessageLoop& loop) {
  if (window_ != 0 && loop_ == &loop) return;
  Deactivate();
  // The timer identifier is not examined: every timer message of the window is a tick.
  window_ = loop.CreateWindow([this](const platform::Message& message) {
    if (message.kind != platform::MessageKind::kTimer) return;
    // The owner is held for the whole tick; its release may destroy this control, so nothing
    // of it is touched after the tick.
    ControlOwner* const owner = owner_;
    if (owner != nullptr) owner->HoldOwner();
    AcquisitionTick();
    if (owner != nullptr) owner->ReleaseOwner();
  });
  // Ticks that would read nothing and only count are slept through and counted afterwards, so
  // that a receiver reporting once a second wakes the thread for its data and little else.
  loop.SetQuietTicks(
      window_, kAcquisitionTimerId, [this] { return QuietTicksAhead(); },
      [this](std::uint32_t passed) { CountQuietTicks(passed); });
  loop_ = &loop;
  if (timerRunning_) loop_->SetTimer(window_, kAcquisitionTimerId, kAcquisitionPeriodMs);
}

void ComKVORAc::Activate(platform::MessageLoop& loop) { MakeWindow(loop); }

void ComKVORAc::Deactivate() {
  if (window_ != 0 && loop_ != nullptr) loop_->DestroyWindow(window_);
  window_ = 0;
  loop_ = nullptr;
}

void ComKVORAc::StartTimer() {
  // A control that no host activated gets a window on the calling thread's loop, so that a
  // host without a form works.
  if (window_ == 0) {
    MakeWindow(preferredLoop_ != nullptr ? *preferredLoop_ : platform::MessageLoop::Current());
  }
  timerRunning_ = true;
  loop_->SetTimer(window_, kAcquisitionTimerId, kAcquisitionPeriodMs);
}

void ComKVORAc::StopTimer() {
  if (window_ != 0) loop_->KillTimer(window_, kAcquisitionTimerId);
  timerRunning_ = false;
}

platform::QuietTicks ComKVORAc::QuietTicksAhead() const noexcept {
  const ControlState& s = state_;
  platform::QuietTicks quiet;
  // Inside another tick a tick does nothing; a fix not yet noted is noted at its own tick.
  if (s.timerBusy || s.gpsTime != fixSeen_) return quiet;
  // Without ports a tick only counts the time since the fix.
  std::uint32_t count = std::numeric_limits<std::uint32_t>::max();
  if (s.gpsActive) {
    // A port without a descriptor to watch (or one that went away) is read at every tick.
    quiet.descriptors[0] = platform::PortReadinessDescriptor(ports_, s.gpsPort);
    if (quiet.descriptors[0] < 0) return {};
    count = state::QuietPolls(s);
  }
  if (s.echoActive) {
    quiet.descriptors[1] = platform::PortReadinessDescriptor(ports_, s.echoPort);
    if (quiet.descriptors[1] < 0) return {};
  }
  quiet.count = count;
  return quiet;
}

void ComKVORAc::CountQuietTicks(std::uint32_t passed) {
  for (; passed > 0; --passed) Tick(false);
}

void ComKVORAc::Tick(bool readPorts) {
  ControlState& s = state_;
  // A tick that starts inside another (a host handler that pumps messages) does nothing, so the
  // receive buffers and the decoders' frame state are never used by two ticks at once.
  if (s.timerBusy) return;
  s.timerBusy = 1;
  if (s.ticksSinceFix < std::numeric_limits<std::int32_t>::max()) ++s.ticksSinceFix;

  // A failed read (a port that never opened) counts as an empty one: the decoders count those.
  auto read = [&](platform::Handle port, auto& buffer) -> std::uint32_t {
    if (!readPorts) return 0;
    return static_cast<std::uint32_t>(
        platform::ReadPort(ports_, port, buffer.data(), buffer.size()).count);
  };
  if (s.gpsActive) {
    s.bytesRead = read(s.gpsPort, s.gpsRxBuffer);
    if (s.sensorType == kSensorGarmin) {
      gps::GarminStream(s, *this);
    } else {
      gps::SirfStream(s, *this);
    }
  }
  if (s.echoActive) {
    s.bytesRead = read(s.echoPort, s.echoRxBuffer);
    echo::ScanEchoStream(s, *this);
  }
  NoteFix();
  if (clock_->MonotonicMs() - lastSyncMs_ >= kSyncPeriodMs) SyncFiles();
  s.timerBusy = 0;
}

void ComKVORAc::NoteFix() noexcept {
  const ControlState& s = state_;
  if (s.gpsTime == fixSeen_) return;
  fixSeen_ = s.gpsTime;
  fixArrivedMs_ = clock_->MonotonicMs();
  // The position packet that gave this fix is the latest one: its day count and leap seconds
  // belong to it.
  const bool garmin = s.sensorType == kSensorGarmin;
  const std::optional<platform::FileTime> fixTime = gps::FixGpsTime(
      s.gpsTime,
      garmin ? std::optional<std::int32_t>(bytes::ReadLeS32(s.pvtRecord.data() + kPvtDaysOffset))
             : std::nullopt);
  fixHasTime_ = fixTime.has_value();
  fixGps_ = fixTime.value_or(0);
  fixLeapSeconds_ = garmin ? bytes::ReadLeS16(s.pvtRecord.data() + kPvtLeapSecondsOffset) : 0;
}

void ComKVORAc::ForgetFix() noexcept {
  state_.gpsTime = platform::SystemTime{};
  state_.gpsWeek = 0;
  state_.positionKnown = 0;
  fixSeen_ = platform::SystemTime{};
  fixHasTime_ = false;
  fixGps_ = 0;
  fixLeapSeconds_ = 0;
}

// ---- Files ----

void ComKVORAc::CloseFileMember(platform::Handle& file, platform::FileSync sync) {
  if (!platform::IsOpenHandle(file)) return;
  const auto role = file == state_.dataFile        ? WrittenFile::kSurveyData
                    : file == state_.rawStreamFile ? WrittenFile::kRawStream
                                                   : WrittenFile::kEcho;
  const auto k = static_cast<std::uint32_t>(role);
  // What an earlier sync (a feature's end) brought onto the disk needs no second one.
  const platform::FileSync needed = unsynced_[k] ? sync : platform::FileSync::kNo;
  const int error = platform::CloseFile(files_, file, needed);
  FileWriteStatus& st = fileStatus_[k];
  st.open = 0;
  unsynced_[k] = false;
  if (error != 0) st.syncError = st.lastError = error;
  file = platform::kInvalidHandleValue;
}

void ComKVORAc::StartFileStatus(WrittenFile role, platform::Handle file, int createError) {
  const auto k = static_cast<std::uint32_t>(role);
  fileStatus_[k] = FileWriteStatus{};
  unsynced_[k] = false;
  heldHeaders_[k].length = 0;
  FileWriteStatus& st = fileStatus_[k];
  st.open = platform::IsOpenHandle(file) ? 1 : 0;
  if (st.open == 0) {
    // A file that could not be created loses all that is meant for it, from now.
    st.error = st.lastError = createError != 0 ? createError : ENOENT;
    st.failingSinceMs = st.firstFailureMs = clock_->MonotonicMs();
    st.spells = 1;
  }
}

void ComKVORAc::NoteAppend(WrittenFile role, const platform::IoResult& r, std::size_t count) {
  const auto k = static_cast<std::uint32_t>(role);
  FileWriteStatus& st = fileStatus_[k];
  if (r.count == count && r.error == 0) {
    st.keptBytes += count;
    unsynced_[k] = unsynced_[k] || count != 0;
    if (st.error != 0) {
      // The file takes records again (room was freed): the run of failures ends here.
      const std::int64_t now = clock_->MonotonicMs();
      st.lostMs += now - st.failingSinceMs;
      st.lastRecoveryMs = now;
      st.failingSinceMs = -1;
      st.error = 0;
    }
    return;
  }
  const int error = r.error != 0 ? r.error : EIO;
  if (st.error == 0) {
    st.failingSinceMs = clock_->MonotonicMs();
    if (st.firstFailureMs < 0) st.firstFailureMs = st.failingSinceMs;
    ++st.spells;
  }
  st.error = st.lastError = error;
  ++st.failedAppends;
  st.lostBytes += count;
}

void ComKVORAc::HoldHeader(WrittenFile role, const void* bytes, std::size_t count) {
  HeldHeader& h = heldHeaders_[static_cast<std::uint32_t>(role)];
  const std::size_t n = std::min(count, h.bytes.size() - h.length);
  std::copy_n(static_cast<const std::uint8_t*>(bytes), n, h.bytes.data() + h.length);
  h.length += n;
}

bool ComKVORAc::FlushHeader(WrittenFile role, platform::Handle file) {
  HeldHeader& h = heldHeaders_[static_cast<std::uint32_t>(role)];
  if (h.length == 0) return true;
  const platform::IoResult r = platform::AppendFile(files_, file, h.bytes.data(), h.length);
  NoteAppend(role, r, h.length);
  if (r.count != h.length || r.error != 0) return false;
  h.length = 0;
  return true;
}

platform::IoResult ComKVORAc::AppendBehindHeader(WrittenFile role, platform::Handle file,
                                                 const void* bytes, std::size_t count) {
  const HeldHeader& h = heldHeaders_[static_cast<std::uint32_t>(role)];
  if (h.length != 0) {
    // The header is still not in: the file would hold a record it cannot be read by.
    const platform::IoResult r = platform::AppendFile(files_, file, h.bytes.data(), h.length);
    if (r.count != h.length || r.error != 0)
      return platform::IoResult{0, r.error != 0 ? r.error : EIO};
    NoteAppend(role, r, h.length);
    heldHeaders_[static_cast<std::uint32_t>(role)].length = 0;
  }
  return platform::AppendFile(files_, file, bytes, count);
}

void ComKVORAc::SyncFiles() {
  lastSyncMs_ = clock_->MonotonicMs();
  const platform::Handle handles[kWrittenFileCount] = {state_.dataFile, state_.rawStreamFile,
                                                       state_.echoFile};
  for (std::uint32_t k = 0; k < kWrittenFileCount; ++k) {
    if (!unsynced_[k] || !platform::IsOpenHandle(handles[k])) continue;
    const int error = platform::SyncFile(files_, handles[k]);
    fileStatus_[k].syncError = error;
    if (error != 0) fileStatus_[k].lastError = error;
    unsynced_[k] = error != 0;  // tried again at the next sync
  }
}

void ComKVORAc::CloseRecordingFiles() {
  if (state_.recording) {
    CloseFileMember(state_.dataFile, platform::FileSync::kYes);
    state_.recording = 0;
  }
  // Synced too: it is the only copy of everything the receiver sent.
  CloseFileMember(state_.rawStreamFile, platform::FileSync::kYes);
  rawStreamExpected_ = false;
}

void ComKVORAc::CloseEverything() {
  StopTimer();
  state_.gpsActive = 0;
  state_.echoActive = 0;
  serial::SerialContext link = Link();
  serial::CloseGpsPort(state_, link);
  serial::CloseEchoPort(state_, link);
  TerminaArq();
}

// ---- IComKVORAc ----

std::int32_t ComKVORAc::Termina() {
  TerminaSerial();
  TerminaArq();
  return kStatusOk;
}

std::int32_t ComKVORAc::TerminaSerial() {
  StopTimer();
  serial::SerialContext link = Link();
  if (state_.gpsActive) {
    state_.gpsActive = 0;
    serial::CloseGpsPort(state_, link);
  }
  if (state_.echoActive) {
    state_.echoActive = 0;
    serial::CloseEchoPort(state_, link);
  }
  return kStatusOk;
}

std::int32_t ComKVORAc::GravaFeicao(std::int32_t Acao, std::int32_t Contador, std::int32_t Altura,
                                    std::u16string_view Feicao) {
  if (recording::IsFeatureStart(Acao)) {
    state_.featureOpen = 1;
  } else if (recording::IsFeatureEnd(Acao)) {
    state_.featureOpen = 0;
    // SiRF raw recording stops here: the half-gathered block of this feature is dropped, so
    // that none of its measurements land after the next feature's start.
    if (state_.sensorType != kSensorGarmin && !state_.continuousRecording) {
      state_.rawRecordLength = 0;
      state_.navLibPending = 0;
    }
  }
  std::array<std::uint8_t, recording::kFeatureStartRecordLength> record{};
  const std::size_t n = recording::BuildFeatureRecord(record, Acao, Contador, Altura, Feicao);
  WriteDataFile(record.data(), n);
  // A feature the surveyor has ended is on the disk before the next one starts.
  if (recording::IsFeatureEnd(Acao)) SyncFiles();
  return kStatusOk;
}

std::int32_t ComKVORAc::TerminaArq() {
  state_.recordedBytes = 0;
  if (state_.echoFileOpen) {
    CloseFileMember(state_.echoFile, platform::FileSync::kYes);
    state_.echoFileOpen = 0;
  }
  CloseRecordingFiles();
  return kStatusOk;
}

std::int32_t ComKVORAc::get_TipoCoordComando_A(std::int32_t* pVal) {
  if (pVal != nullptr) *pVal = state_.coordType;
  return kStatusOk;
}

std::int32_t ComKVORAc::put_TipoCoordComando_A(std::int32_t newVal) {
  state_.coordType = newVal;
  return kStatusOk;
}

std::int32_t ComKVORAc::IniciaSerial(std::int32_t Elev, std::u16string_view Porta,
                                     std::int32_t pIntervGrav, std::int32_t* pVal) {
  ControlState& s = state_;
  s.recordInterval = recording::ApplyIntervalRule(s.recordInterval, pIntervGrav);
  s.ticksSinceFix = 0;
  s.newFix = 1;
  s.frameState = 0;
  s.elevationMask = Elev;
  s.idlePolls = 0;
  ForgetFix();

  serial::SerialContext link = Link();
  // A port this control still holds would make the new open fail: close it first.
  serial::CloseGpsPort(s, link);
  if (s.sensorType == kSensorSirf) {
    serial::SetUpSirfReceiver(s, link, Porta);
  } else if (s.sensorType == kSensorGarmin) {
    serial::SetUpGarminReceiver(s, link, Porta);
  }

  s.gpsActive = 1;
  s.receiverStatus = 0;
  s.messagesSinceFix = 0;
  s.timeOfWeek = 0;
  StartTimer();
  if (pVal != nullptr) *pVal = s.receiverAccepted;
  return kStatusOk;
}

std::int32_t ComKVORAc::AcertaHora() {
  // A host handler may call from inside the event of the fix the tick has just decoded.
  NoteFix();
  // Before any fix of this session there is nothing to set the clock from: it is left alone.
  if (fixSeen_ == platform::SystemTime{}) return kStatusOk;
  // A fix that is late by more than one interval (the receiver went silent, the session ended)
  // or that carries no week is refused; a fresh one is moved on by the time since it arrived.
  const std::int64_t ageMs = clock_->MonotonicMs() - fixArrivedMs_;
  const std::int64_t interval = std::clamp(state_.recordInterval, 1, kLongestInterval);
  if (!fixHasTime_ || ageMs < 0 || ageMs > interval * 1000 + kFixFreshnessMarginMs) {
    presenter_->ShowMessageBox(kClockNotSetText, serial::kErrorCaption);
    return kStatusOk;
  }
  // The system clock keeps UTC; GPS time runs ahead of it by the leap seconds.
  const platform::FileTime now = fixGps_ + ageMs * platform::kFileTimePerMillisecond;
  const platform::FileTime resolved =
      gps::ClockTimeFromGps(now, gps::EarliestPlausibleTime(), fixLeapSeconds_);
  platform::SystemTime utc{};
  if (!platform::FileTimeToSystemTime(resolved, utc) || clock_->SetUtc(utc) != 0) {
    presenter_->ShowMessageBox(kClockNotSetText, serial::kErrorCaption);
  }
  return kStatusOk;
}

std::int32_t ComKVORAc::IniciaArq(std::u16string_view Filename, std::int32_t pIntervGrav,
                                  std::int32_t AltAnt, std::int32_t GravCont) {
  ControlState& s = state_;
  // The first character is the mode; without a name after it there is nothing to create.
  if (Filename.size() < 2) return kStatusOk;
  s.plainRecording = Filename.front() == kPlainModeCharacter ? 1 : 0;
  if (!s.receiverAccepted) return kStatusOk;

  CloseRecordingFiles();  // a recording still open ends here
  s.continuousRecording = GravCont != 0 ? 1 : 0;
  s.featureOpen = 0;
  s.recording = 1;
  s.recordedBytes = 0;
  // A new recording starts with no pending block: nothing of the previous one's epoch.
  s.rawRecordLength = 0;
  s.navLibPending = 0;

  // The host hears of a creation that failed through the file's status; writes to a file
  // that is not there take nothing.
  platform::Opened<platform::File> data = fileSystem_->CreateForWriting(
      platform::Utf16ToUtf8(Filename.substr(1)), platform::ParentFolders::kMustExist);
  const int dataError = data.error;
  s.dataFile = files_.Add(std::move(data.object));
  StartFileStatus(WrittenFile::kSurveyData, s.dataFile, dataError);
  const std::string folder = dataDirectory_.empty() ? platform::DataDirectory() : dataDirectory_;
  // The raw-stream file keeps its fixed name; the recording before it is kept under a name that
  // carries its time rather than destroyed.
  s.rawStreamFile = 0;
  int rawError = ENOENT;
  if (!folder.empty()) {
    platform::Opened<platform::File> raw =
        fileSystem_->CreateKeepingEarlier(folder + "/" + std::string(kRawStreamRelativePath),
                                          platform::ParentFolders::kCreate, nullptr);
    rawError = raw.error;
    s.rawStreamFile = files_.Add(std::move(raw.object));
  }
  StartFileStatus(WrittenFile::kRawStream, s.rawStreamFile, rawError);
  rawStreamExpected_ = true;
  lastSyncMs_ = clock_->MonotonicMs();

  s.recordInterval = recording::ApplyIntervalRule(s.recordInterval, pIntervGrav);
  std::array<std::uint8_t, recording::kHeaderRecordLength> header{};
  const std::size_t n = recording::BuildHeaderRecord(header, s.recordInterval, AltAnt, GravCont);
  HoldHeader(WrittenFile::kSurveyData, header.data(), n);
  HoldHeader(WrittenFile::kRawStream, header.data(), n);
  FlushHeader(WrittenFile::kSurveyData, s.dataFile);
  FlushHeader(WrittenFile::kRawStream, s.rawStreamFile);

  if (s.sensorType == kSensorGarmin) {
    if (s.gpsActive) {
      // Each recording starts its own transfer: one abandoned earlier is not continued.
      s.garminTransferIdle = 1;
      serial::SerialContext link = Link();
      // Bounded: it ends on the first reply that is not a record, after the announced count,
      // or after a minute.
      serial::GarminTransfer transfer;
      for (int records = 0;; ++records) {
        const std::uint8_t* reply = serial::GarminNextRecord(s, link, transfer);
        if (reply == nullptr) break;
        // One reply beyond the largest transfer: the device is not in the dialogue.
        if (records == serial::kGarminMaxTransferRecords) break;
        // Cut at the packet's own DLE ETX: a doubled DLE in the data followed by 03 is data.
        const std::size_t length = recording::GarminPacketLength(
            std::span<const std::uint8_t>(reply, recording::kTransferReplySearchLength));
        if (length != 0) WriteDataFile(reply, length);
      }
    }
    WriteDataFile(recording::kGarminTransferComplete.data(),
                  recording::kGarminTransferComplete.size());
  }
  return kStatusOk;
}

std::int32_t ComKVORAc::GravaAtrib(std::int32_t Contador, std::u16string_view Atributo,
                                   std::u16string_view Valor) {
  std::array<std::uint8_t, recording::kAttributeRecordLength> record{};
  const std::size_t n = recording::BuildAttributeRecord(record, Contador, Atributo, Valor);
  WriteDataFile(record.data(), n);
  return kStatusOk;
}

std::int32_t ComKVORAc::Inicia(std::int32_t pTipoSensor) {
  // Whatever runs stops first: the defaults below overwrite the handles of open ports and files.
  CloseEverything();

  SetWorkingDefaults(state_, pTipoSensor);
  ForgetFix();
  return kStatusOk;
}

std::int32_t ComKVORAc::PegaVersao(std::int32_t* pVal) {
  if (pVal != nullptr) *pVal = kComponentVersion;
  return kStatusOk;
}

std::int32_t ComKVORAc::Datum(std::int32_t Dx, std::int32_t Dy, std::int32_t Dz, std::int32_t a,
                              std::int32_t f) {
  const geodesy::DatumParameters d = geodesy::DatumFromArguments(Dx, Dy, Dz, a, f);
  state_.datumDx = d.dx;
  state_.datumDy = d.dy;
  state_.datumDz = d.dz;
  state_.datumA = d.a;
  state_.datumF = d.f;
  return kStatusOk;
}

std::int32_t ComKVORAc::IniciaArqEcho(std::u16string_view NomeArq, std::int32_t pIntervGrav) {
  ControlState& s = state_;
  CloseFileMember(s.echoFile, platform::FileSync::kYes);  // an echo file still open ends here
  s.echoInterval = pIntervGrav;
  s.echoFileOpen = 1;
  platform::Opened<platform::File> echo = fileSystem_->CreateForWriting(
      platform::Utf16ToUtf8(NomeArq), platform::ParentFolders::kMustExist);
  const int echoError = echo.error;
  s.echoFile = files_.Add(std::move(echo.object));
  StartFileStatus(WrittenFile::kEcho, s.echoFile, echoError);
  holdingEchoHeader_ = true;
  echo::WriteEchoFileHeader(s, *this);
  holdingEchoHeader_ = false;
  FlushHeader(WrittenFile::kEcho, s.echoFile);
  return kStatusOk;
}

std::int32_t ComKVORAc::IniciaEcho(std::u16string_view pPorta, std::int32_t pDraft,
                                   std::int32_t pVelSom, std::int32_t* pVal) {
  ControlState& s = state_;
  s.echoMatchState = 0;
  s.soundSpeed = pVelSom;
  s.draft = pDraft;
  serial::SerialContext link = Link();
  serial::CloseEchoPort(s, link);  // a port this control still holds would refuse the open
  s.echoPort = serial::OpenSerialPort(link, pPorta, kEchoBaud);
  s.echoActive = 1;
  s.receiverStatus = 0;
  s.previousNorthing10 = 0.0;
  s.previousEasting10 = 0.0;
  if (pVal != nullptr) *pVal = s.echoPort != 0 ? 1 : 0;
  return kStatusOk;
}

// ---- DecoderServices ----

void ComKVORAc::FireComandoB(const ComandoBEvent& e) {
  if (events_ != nullptr) events_->Comando_B(e);
}

void ComKVORAc::FireGarmin(const GarminEvent& e) {
  if (events_ != nullptr) events_->Garmin(e);
}

void ComKVORAc::FireSirf(const SirfEvent& e) {
  if (events_ != nullptr) events_->Sirf(e);
}

// Each record, block, line or chunk is one append, which the file takes whole or not at all;
// one that is refused is not kept back: the next one tries again where the file ends.
std::size_t ComKVORAc::WriteDataFile(const std::uint8_t* bytes, std::size_t count) {
  const platform::IoResult r =
      AppendBehindHeader(WrittenFile::kSurveyData, state_.dataFile, bytes, count);
  state_.bytesWritten = static_cast<std::uint32_t>(r.count);
  if (state_.recording) NoteAppend(WrittenFile::kSurveyData, r, count);
  return r.count;
}

void ComKVORAc::WriteRawStream(const std::uint8_t* bytes, std::size_t count) {
  const platform::IoResult r =
      AppendBehindHeader(WrittenFile::kRawStream, state_.rawStreamFile, bytes, count);
  if (rawStreamExpected_) NoteAppend(WrittenFile::kRawStream, r, count);
}

void ComKVORAc::WriteEchoFile(const char* bytes, std::size_t count) {
  if (holdingEchoHeader_) {
    HoldHeader(WrittenFile::kEcho, bytes, count);
    state_.bytesWritten = static_cast<std::uint32_t>(count);
    return;
  }
  const platform::IoResult r =
      AppendBehindHeader(WrittenFile::kEcho, state_.echoFile, bytes, count);
  state_.bytesWritten = static_cast<std::uint32_t>(r.count);
  if (state_.echoFileOpen) NoteAppend(WrittenFile::kEcho, r, count);
}

void ComKVORAc::ShowMessageBox(const char16_t* text, const char16_t* caption) {
  presenter_->ShowMessageBox(
      text != nullptr ? std::u16string_view(text) : std::u16string_view(),
      caption != nullptr ? std::u16string_view(caption) : std::u16string_view());
}

}  // namespace kvora::control
