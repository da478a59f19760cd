#pragma once
// Events the shell delivers to the desktop on the main thread: window events and the run
// loop's exit request, each with the means to hold what it announces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lorq::shell {

enum class WindowEventKind : std::uint8_t {
  kCloseRequested,  // the user asked to close the window; can be prevented
  kDestroyed,       // the window is gone
  kFocused,         // the window gained the keyboard focus
  kUnfocused,       // the window lost it
};

class WindowEvent {
 public:
  WindowEvent(std::string label, WindowEventKind kind) : label_(std::move(label)), kind_(kind) {}

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] WindowEventKind kind() const { return kind_; }
  // Keeps the window open; only a close request can be prevented.
  void prevent_close() { close_prevented_ = kind_ == WindowEventKind::kCloseRequested; }
  [[nodiscard]] bool close_prevented() const { return close_prevented_; }

 private:
  std::string label_;
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

enum class RunEventKind : std::uint8_t {
  // Something asks the application to end: `AppHandle::exit` (with its code), the last
  // window closing, or SIGTERM / SIGINT / SIGHUP (without a code). Can be held.
  kExitRequested,
  // The loop has ended; the application is about to be torn down.
  kExit,
};

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> code) : kind_(kind), code_(code) {}

  [[nodiscard]] RunEventKind kind() const { return kind_; }
  // The requested exit code, if the request named one; for kExit the code the process ends with.
  [[nodiscard]] std::optional<int> code() const { return code_; }
  // Keeps the application running; only an exit request can be held.
  void hold_exit() { held_ = kind_ == RunEventKind::kExitRequested; }
  [[nodiscard]] bool exit_held() const { return held_; }

 private:
  RunEventKind kind_;
  std::optional<int> code_;
  bool held_ = false;
};

}  // namespace lorq::shell
