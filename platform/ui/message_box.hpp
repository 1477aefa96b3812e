// Modal message boxes with an OK button: the control hands text and caption to a presenter that
// the host installs; the call returns when the presenter returns. A presenter may pump the
// message loop meanwhile, as a real modal box does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvora::platform {

class MessageBoxPresenter {
 public:
  virtual ~MessageBoxPresenter() = default;
  virtual void ShowMessageBox(std::u16string_view text, std::u16string_view caption) = 0;
};

/// Writes "caption: text" and a line feed, in UTF-8, to a descriptor (standard error by
/// default), without allocating.
class StderrMessageBoxPresenter final : public MessageBoxPresenter {
 public:
  explicit StderrMessageBoxPresenter(int fd = 2) : fd_(fd) {}
  void ShowMessageBox(std::u16string_view text, std::u16string_view caption) override;

 private:
  int fd_;
};

/// The presenter used when the host installs none: standard error.
MessageBoxPresenter& DefaultMessageBoxPresenter();

/// Keeps every box shown, for tests; `onShow` runs inside the call (to pump the loop, say).
class RecordingMessageBoxPresenter final : public MessageBoxPresenter {
 public:
  struct Shown {
    std::u16string text;
    std::u16string caption;
    friend bool operator==(const Shown&, const Shown&) = default;
  };

  void ShowMessageBox(std::u16string_view text, std::u16string_view caption) override {
    shown_.push_back(Shown{std::u16string(text), std::u16string(caption)});
    if (onShow_) onShow_(shown_.back());
  }

  void SetOnShow(std::function<void(const Shown&)> onShow) { onShow_ = std::move(onShow); }
  const std::vector<Shown>& Boxes() const { return shown_; }
  void Clear() { shown_.clear(); }

 private:
  std::vector<Shown> shown_;
  std::function<void(const Shown&)> onShow_;
};

}  // namespace kvora::platform
