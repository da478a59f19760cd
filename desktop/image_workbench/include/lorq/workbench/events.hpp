#pragma once
// The four window events of the workbench and the steps that save, then announce.

#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/workbench/error_kind.hpp>
#include <lorq/workbench/store.hpp>

namespace lorq::workbench {

inline constexpr std::string_view kChatDeltaEvent = "workbench-chat-delta";
inline constexpr std::string_view kPhaseEvent = "workbench-phase";
inline constexpr std::string_view kImageStatusEvent = "workbench-image-status";
inline constexpr std::string_view kOperationDoneEvent = "workbench-operation-done";

// Emits a named window event with an object payload (members in ascending order) to every
// window. A failed emission is the sink's own business; callers never wait on it.
class WorkbenchEventSink {
 public:
  virtual ~WorkbenchEventSink() = default;
  virtual void emit(std::string_view event, const contract::Json& payload) = 0;
};

void emit_chat_delta(WorkbenchEventSink& sink, std::string_view operation_id, std::string_view conversation_id,
                     std::string_view message_id, std::string_view visible_text);
void emit_workbench_phase(WorkbenchEventSink& sink, std::string_view operation_id, std::string_view conversation_id,
                          std::string_view message_id, std::string_view phase);
void emit_operation_done(WorkbenchEventSink& sink, std::string_view operation_id, std::string_view conversation_id);

// set_job_result, then "workbench-image-status" after a successful save.
WorkbenchResult<void> finish_workbench_job(WorkbenchStore& store, std::string_view job_id, std::string_view status,
                                           std::optional<std::string> output_asset_id,
                                           std::optional<WorkbenchErrorKind> kind, WorkbenchEventSink& sink,
                                           std::string_view operation_id, std::string_view conversation_id,
                                           std::string_view message_id);
// fail_message, then "workbench-operation-done" after a successful save.
WorkbenchResult<void> finish_workbench_message(WorkbenchStore& store, std::string_view message_id,
                                               WorkbenchErrorKind kind, WorkbenchEventSink& sink,
                                               std::string_view operation_id, std::string_view conversation_id);

}  // namespace lorq::workbench
