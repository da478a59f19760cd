#pragma once
// A scriptable stand-in for the in-process manager, seen through the ManagerLink seam.
//
// Each launch opens one fake session with its own thread that answers request lines in
// order, as the real manager does. Per method it answers a result, an error or a raw line,
// optionally after a delay; it can stay silent, end its stream, fail the launch or report
// another build identity. Every request line it receives is logged, across sessions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/desktop/manager_link.hpp>

namespace lorq::desktop::testing {

struct FakeAnswer {
  enum class Kind { kResult, kError, kRawLine, kSilent, kEndStream };
  Kind kind = Kind::kResult;
  contract::Json value;  // the result, or the "error" object
  std::string raw;       // kRawLine: sent as it stands
  std::chrono::milliseconds delay{0};
  // Applies to the first `times` requests of the method, then the next scripted answer.
  int times = 1 << 30;
};

FakeAnswer answer_result(contract::Json value, std::chrono::milliseconds delay = {});
FakeAnswer answer_error(std::string code, std::string message);
FakeAnswer answer_raw(std::string line);
FakeAnswer answer_silent();
FakeAnswer answer_end_stream();

class FakeManager : public std::enable_shared_from_this<FakeManager> {
 public:
  FakeManager();

  // Replaces the script of `method`: answers are used in order, each `times` times; the
  // last one stays.
  void script(const std::string& method, std::vector<FakeAnswer> answers);
  void set_info(contract::Json info);
  // Launches fail with this error from now on.
  void fail_launch(contract::CommandError error);
  // Seen with every request line as it arrives, before it is answered.
  void on_request(std::function<void(std::string_view line)> hook);

  // Every request line received (line feed removed), in order, across sessions.
  std::vector<std::string> requests() const;
  // The method names of requests().
  std::vector<std::string> methods() const;
  int launches() const;
  // Blocks until `count` lines arrived or `timeout` passed; true when they did.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  ManagerLinkLauncher launcher();

  // The build's own manager.info result.
  static contract::Json matching_info();

 private:
  friend class FakeSession;
  FakeAnswer next_answer(const std::string& method);
  void log_request(std::string line);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, std::deque<FakeAnswer>> scripts_;
  contract::Json info_;
  std::optional<contract::CommandError> launch_failure_;
  std::function<void(std::string_view)> hook_;
  std::vector<std::string> requests_;
  int launches_ = 0;
};

}  // namespace lorq::desktop::testing
