// What a session tells those who watch it (the live view, a test): the control's events and the
// calls the control took, as they happen, and a turn between two ticks in which an observer may
// hand on what changed and run statements of its own. The session knows its observers only
// through this; they live on the session's thread and are called from its loop alone.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "host/control_calls.hpp"
#include "host/events.hpp"
#include "host/fix_report.hpp"
#include "host/script.hpp"

namespace kvora::host {

/// The alert of a session whose receiver is the built-in simulator.
inline constexpr const char* kAlertSimulated = "simulated";

/// What an observer has to say when it starts: a sentence for the event lines, and the fields
/// of the same as a JSON object with --json ("t" is added). Nothing is said when both are empty.
struct Announcement {
  std::string sentence;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

/// Runs a statement as the session's own (printed, checked, counted); whether the control took
/// it.
using StatementRunner = std::function<bool(const ScriptStatement&)>;

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;

  /// Before the first statement runs, once the simulators are up. False, with a sentence in
  /// `error`, ends the session as failed.
  virtual bool Start(double nowS, Announcement& said, std::string& error) {
    (void)nowS;
    (void)said;
    (void)error;
    return true;
  }
  /// An event, after the session has counted it. Called inside a tick: note, do not work.
  virtual void OnEvent(const HostEvent& e, double nowS) {
    (void)e;
    (void)nowS;
  }
  /// The same, with the session's own reading of the events as navigation reports, already
  /// updated with `e`: an observer that needs one reads it rather than keeping its own.
  virtual void OnTrackedEvent(const HostEvent& e, const FixTracker& session, double nowS) {
    (void)session;
    OnEvent(e, nowS);
  }
  /// A call the control took, read once for everyone.
  virtual void OnCall(const ControlCall& call, double nowS) {
    (void)call;
    (void)nowS;
  }
  /// Something a user must not miss began (`sentence`) or ended (empty `sentence`): a file that
  /// stops taking records ("survey", "raw-stream", "echo"), a silent sounder ("sounder"), a
  /// simulated receiver (kAlertSimulated, said before the first statement).
  virtual void OnAlert(const std::string& key, const std::string& sentence, double nowS) {
    (void)key;
    (void)sentence;
    (void)nowS;
  }
  /// Between two ticks, after every event and whenever WakeDescriptor became readable.
  virtual void BetweenTicks(double nowS, const StatementRunner& run) {
    (void)nowS;
    (void)run;
  }
  /// A descriptor that is readable while the observer has work for BetweenTicks; -1: none.
  virtual int WakeDescriptor() const { return -1; }
  /// The session is over (Termina has been called when it was due).
  virtual void Stop(double nowS) { (void)nowS; }
};

}  // namespace kvora::host
