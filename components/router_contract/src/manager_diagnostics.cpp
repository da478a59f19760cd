#include <lorq/contract/manager_diagnostics.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lorq::contract {
namespace {

constexpr std::size_t kMaxCodeBytes = 64;

void write_to_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ManagerDiagnostics::ManagerDiagnostics(LineSink sink) : sink_(sink ? std::move(sink) : LineSink(write_to_stderr)) {}

std::vector<ManagerFailure> ManagerDiagnostics::recent_failures() const {
  std::lock_guard lock(mutex_);
  return {recent_failures_.begin(), recent_failures_.end()};
}

std::vector<std::string> ManagerDiagnostics::take_output_lines(std::string_view chunk) {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  for (char byte : chunk) {
    if (byte != '\n') {
      if (discarding_line_) continue;
      if (pending_line_.size() >= kManagerOutputLineLimit) {
        pending_line_.clear();
        discarding_line_ = true;
        continue;
      }
      pending_line_.push_back(byte);
      continue;
    }
    if (discarding_line_ || pending_line_.empty()) {
      pending_line_.clear();
      discarding_line_ = false;
      continue;
    }
    lines.push_back(std::move(pending_line_));
    pending_line_.clear();
  }
  return lines;
}

void ManagerDiagnostics::record_locked(std::string stage, std::string code) {
  std::string line = "VornelithRouter manager: stage=" + stage + " code=" + code + "\n";
  if (recent_failures_.size() >= kManagerFailureCapacity) recent_failures_.pop_front();
  recent_failures_.push_back(ManagerFailure{std::move(stage), std::move(code)});
  sink_(line);
}

bool is_known_manager_stage(std::string_view stage) {
  return std::find(kManagerStages.begin(), kManagerStages.end(), stage) != kManagerStages.end();
}

std::string normalize_manager_stage(std::string_view stage) {
  return std::string(is_known_manager_stage(stage) ? stage : std::string_view{"unexpected_exit"});
}

std::string normalize_manager_code(std::string_view code) {
  const bool well_formed = code.size() <= kMaxCodeBytes && std::all_of(code.begin(), code.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_';
                           });
  return std::string(well_formed ? code : std::string_view{"MANAGER_FAILED"});
}

void record_manager_diagnostic(ManagerDiagnostics& store, std::string_view stage, std::string_view code) {
  std::string normal_stage = normalize_manager_stage(stage);
  std::string normal_code = normalize_manager_code(code);
  std::lock_guard lock(store.mutex_);
  store.record_locked(std::move(normal_stage), std::move(normal_code));
}

std::optional<ManagerFailure> last_manager_diagnostic(const ManagerDiagnostics& store) {
  std::lock_guard lock(store.mutex_);
  if (store.recent_failures_.empty()) return std::nullopt;
  return store.recent_failures_.back();
}

}  // namespace lorq::contract
