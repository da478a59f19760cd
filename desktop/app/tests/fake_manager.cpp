/*
 * Plays the manager's side of a ManagerLink for tests. A session's send_line queues a request, its
 * thread logs the line with the shared FakeManager, fetches an answer there, and emit hands the
 * reply to the waiting receiver or queues it. Scripts, log and launch count sit in FakeManager
 * under its own mutex, so they outlast a session, which holds its manager by shared_ptr. The
 * manager must itself be owned by a shared_ptr before launcher() is called, because that uses
 * shared_from_this.
 */
#include "fake_manager.hpp"

#include <lorq/contract/build_identity.hpp>

namespace lorq::desktop::testing {

using contract::Json;

FakeAnswer answer_result(Json value, std::chrono::milliseconds delay) {
  FakeAnswer answer;
  answer.value = std::move(value);
  answer.delay = delay;
  return answer;
}

FakeAnswer answer_error(std::string code, std::string message) {
  FakeAnswer answer;
  answer.kind = FakeAnswer::Kind::kError;
  answer.value = Json::object({{"code", std::move(code)}, {"message", std::move(message)}});
  return answer;
}

FakeAnswer answer_raw(std::string line) {
  FakeAnswer answer;
  answer.kind = FakeAnswer::Kind::kRawLine;
  answer.raw = std::move(line);
  return answer;
}

FakeAnswer answer_silent() {
  FakeAnswer answer;
  answer.kind = FakeAnswer::Kind::kSilent;
  return answer;
}

FakeAnswer answer_end_stream() {
  FakeAnswer answer;
  answer.kind = FakeAnswer::Kind::kEndStream;
  return answer;
}

class FakeSession final : public ManagerLink {
 public:
  explicit FakeSession(std::shared_ptr<FakeManager> owner) : owner_(std::move(owner)) {
    thread_ = std::thread([this] { serve(); });
  }
  // close() wakes the thread out of either wait so that join can return. A handler or hook running
  // on that thread must not destroy the session, as a thread cannot join itself.
  ~FakeSession() override {
    FakeSession::close();
    thread_.join();
  }

  std::expected<void, contract::CommandError> send_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    if (closed_ || ended_) return std::unexpected(contract::manager_failed_error());
    incoming_.emplace_back(line);
    wake_.notify_all();
    return {};
  }

  // Takes one item per call, so the receiver must ask again for the next. A queued item is
  // delivered on the caller's thread before this returns, with the mutex released so that the
  // handler may call send_line or async_receive. After close() the handler is dropped uncalled.
  void async_receive(std::function<void(std::optional<std::string>)> handler) override {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    if (!outgoing_.empty()) {
      auto item = std::move(outgoing_.front());
      outgoing_.pop_front();
      lock.unlock();
      handler(std::move(item));
      return;
    }
    pending_ = std::move(handler);
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_ = nullptr;
    outgoing_.clear();
    wake_.notify_all();
  }

 private:
  void emit(std::optional<std::string> item) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    if (pending_) {
      // Emptying pending_ before the call lets the handler register its successor without having
      // it overwritten.
      auto handler = std::exchange(pending_, nullptr);
      lock.unlock();
      handler(std::move(item));
      return;
    }
    outgoing_.push_back(std::move(item));
  }

  void serve() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closed_ || !incoming_.empty(); });
        if (closed_) return;
        line = std::move(incoming_.front());
        incoming_.pop_front();
      }
      if (!line.empty() && line.back() == '\n') line.pop_back();
      owner_->log_request(line);
      auto request = contract::read_json(line);
      std::string id;
      std::string method;
      // A line that is not a JSON object keeps an empty id and method and is still answered.
      if (request && request->is_object()) {
        id = request->value("id", std::string());
        method = request->value("method", std::string());
      }
      const FakeAnswer answer = owner_->next_answer(method);
      if (answer.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // Waiting on wake_ rather than sleeping lets close() cut a long delay short; a new request
        // also wakes it, but the predicate sends it back to waiting.
        if (wake_.wait_for(lock, answer.delay, [&] { return closed_; })) return;
      }
      switch (answer.kind) {
        case FakeAnswer::Kind::kResult:
          emit(contract::to_compact(Json::object({{"id", id}, {"result", answer.value}})));
          break;
        case FakeAnswer::Kind::kError:
          emit(contract::to_compact(Json::object({{"id", id}, {"error", answer.value}})));
          break;
        case FakeAnswer::Kind::kRawLine:
          emit(answer.raw);
          break;
        case FakeAnswer::Kind::kSilent:
          break;
        case FakeAnswer::Kind::kEndStream: {
          {
            std::lock_guard lock(mutex_);
            // Set before the end is emitted, so a receiver that reacts to it by sending already
            // gets the error.
            ended_ = true;
          }
          emit(std::nullopt);
          return;
        }
      }
    }
  }

  std::shared_ptr<FakeManager> owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> incoming_;
  // An empty optional marks the end of the stream.
  std::deque<std::optional<std::string>> outgoing_;
  std::function<void(std::optional<std::string>)> pending_;
  bool closed_ = false;
  // Refuses further sends only; items already queued can still be received, whereas closed_
  // discards them.
  bool ended_ = false;
  std::thread thread_;
};

FakeManager::FakeManager() : info_(matching_info()) {}

Json FakeManager::matching_info() {
  const auto& own = contract::build_identity();
  return Json::object({{"build_date", own.build_date},
                       {"commit", own.commit},
                       {"deployment_id", own.deployment_id},
                       {"management_protocol_version", own.management_protocol_version},
                       {"target", own.target},
                       {"version", own.version}});
}

void FakeManager::script(const std::string& method, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  scripts_[method] = std::deque<FakeAnswer>(answers.begin(), answers.end());
}

void FakeManager::set_info(Json info) {
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}

void FakeManager::fail_launch(contract::CommandError error) {
  std::lock_guard lock(mutex_);
  launch_failure_ = std::move(error);
}

void FakeManager::on_request(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakeManager::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeManager::methods() const {
  std::vector<std::string> names;
  for (const auto& line : requests()) {
    auto value = contract::read_json(line);
    // An unreadable line gives an empty name, which keeps the indexes in step with requests().
    names.push_back(value && value->is_object() ? value->value("method", std::string()) : std::string());
  }
  return names;
}

int FakeManager::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

bool FakeManager::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeManager::log_request(std::string line) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  // Runs unlocked, so the hook may call this manager, and a script it sets already applies to this
  // request. The line is logged afterwards: once wait_for_requests sees it, the hook has returned.
  if (hook) hook(line);
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(line));
  arrived_.notify_all();
}

FakeAnswer FakeManager::next_answer(const std::string& method) {
  std::lock_guard lock(mutex_);
  auto found = scripts_.find(method);
  if (found == scripts_.end() || found->second.empty()) {
    if (method == "manager.info") return answer_result(info_);
    if (method == "router.status" || method == "router.start" || method == "router.stop") {
      return answer_result(Json::object({{"state", "absent"}}));
    }
    return answer_result(Json::object());
  }
  auto& queue = found->second;
  FakeAnswer answer = queue.front();
  // The last answer is never counted down. With times = 2 and a successor, the first request
  // leaves 1, the second leaves 0 and removes it, and the third gets the successor.
  if (queue.size() > 1 && --queue.front().times <= 0) queue.pop_front();
  return answer;
}

ManagerLinkLauncher FakeManager::launcher() {
  return [self = shared_from_this()]() -> std::expected<std::unique_ptr<ManagerLink>, contract::CommandError> {
    {
      std::lock_guard lock(self->mutex_);
      // Counted before the failure check, so refused launches count too.
      self->launches_ += 1;
      if (self->launch_failure_) return std::unexpected(*self->launch_failure_);
    }
    return std::make_unique<FakeSession>(self);
  };
}

}  // namespace lorq::desktop::testing
