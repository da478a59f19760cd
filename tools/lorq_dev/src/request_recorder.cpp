/*
 * Wraps a manager link so that each line sent through it is appended to a file before it goes on
 * to the wrapped link. Receiving and closing pass straight through, so answers are not recorded.
 * Text that does not parse as a JSON object is replaced by a fixed note, since no key could be
 * found and masked in it.
 */
#include "request_recorder.hpp"

#include <fstream>
#include <mutex>
#include <string>
#include <utility>

#include <lorq/contract/json.hpp>

namespace lorq_dev {
namespace {

namespace lc = lorq::contract;
namespace ld = lorq::desktop;

class RecordingLink final : public ld::ManagerLink {
 public:
  RecordingLink(std::unique_ptr<ld::ManagerLink> inner, std::filesystem::path file)
      : inner_(std::move(inner)), file_(std::move(file)) {}

  std::expected<void, lc::CommandError> send_line(std::string_view line) override {
    // Recorded before the send, so a line whose send fails is in the file too.
    record(line);
    return inner_->send_line(line);
  }
  void async_receive(std::function<void(std::optional<std::string>)> handler) override {
    inner_->async_receive(std::move(handler));
  }
  void close() override { inner_->close(); }

 private:
  // The line re-read and written back compact; member order is kept as sent.
  void record(std::string_view line) {
    std::string text;
    auto request = lc::read_json(line);
    if (request && request->is_object()) {
      auto params = request->find("params");
      // The check keeps the masking from adding an api_key to requests that carry none.
      if (params != request->end() && params->is_object() && params->contains("api_key")) {
        (*params)["api_key"] = kRecordedKeyText;
      }
      text = lc::to_compact(*request);
    } else {
      text = "(not a JSON object)";
    }
    // One sender writes at a time; the temporary stream closes within the statement.
    std::lock_guard lock(mutex_);
    std::ofstream(file_, std::ios::app) << text << '\n';
  }

  std::unique_ptr<ld::ManagerLink> inner_;
  std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<ld::ManagerLink> recording_link(std::unique_ptr<ld::ManagerLink> inner, std::filesystem::path file) {
  return std::make_unique<RecordingLink>(std::move(inner), std::move(file));
}

}  // namespace lorq_dev
