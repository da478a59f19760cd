/*
 * Builds the JSON payloads of the workbench events and hands them to the sink. The two finish
 * functions also write to the store: they save the outcome first and emit only once that has
 * succeeded, so a listener is not told of a result the store refused. Ending a job reports an
 * image status, while failing a message reports the whole operation as done.
 */
#include <lorq/workbench/events.hpp>

namespace lorq::workbench {
namespace {

using contract::Json;

// Keeps the key in the payload with a JSON null when there is no value, so listeners see the same
// keys each time.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// The views are copied into strings the payload owns, so the caller's buffers need to last just
// for this call.
void emit_chat_delta(WorkbenchEventSink& sink, std::string_view operation_id, std::string_view conversation_id,
                     std::string_view message_id, std::string_view visible_text) {
  Json payload = Json::object();
  payload["conversation_id"] = std::string(conversation_id);
  payload["message_id"] = std::string(message_id);
  payload["operation_id"] = std::string(operation_id);
  payload["visible_text"] = std::string(visible_text);
  sink.emit(kChatDeltaEvent, payload);
}

void emit_workbench_phase(WorkbenchEventSink& sink, std::string_view operation_id, std::string_view conversation_id,
                          std::string_view message_id, std::string_view phase) {
  Json payload = Json::object();
  payload["conversation_id"] = std::string(conversation_id);
  payload["message_id"] = std::string(message_id);
  payload["operation_id"] = std::string(operation_id);
  payload["phase"] = std::string(phase);
  sink.emit(kPhaseEvent, payload);
}

void emit_operation_done(WorkbenchEventSink& sink, std::string_view operation_id, std::string_view conversation_id) {
  Json payload = Json::object();
  payload["conversation_id"] = std::string(conversation_id);
  payload["operation_id"] = std::string(operation_id);
  sink.emit(kOperationDoneEvent, payload);
}

// Emits no operation-done event, because one operation can finish several jobs; the caller sends
// that at its own end. A store error is returned with nothing emitted.
WorkbenchResult<void> finish_workbench_job(WorkbenchStore& store, std::string_view job_id, std::string_view status,
                                           std::optional<std::string> output_asset_id,
                                           std::optional<WorkbenchErrorKind> kind, WorkbenchEventSink& sink,
                                           std::string_view operation_id, std::string_view conversation_id,
                                           std::string_view message_id) {
  // The asset id is passed on without a move, since the payload below still reads it.
  auto saved = store.set_job_result(job_id, status, output_asset_id, kind);
  if (!saved) return std::unexpected(saved.error());
  Json payload = Json::object();
  payload["conversation_id"] = std::string(conversation_id);
  payload["error_kind"] = kind ? Json(std::string(workbench_error_code(*kind))) : Json(nullptr);
  payload["job_id"] = std::string(job_id);
  payload["message_id"] = std::string(message_id);
  payload["operation_id"] = std::string(operation_id);
  payload["output_asset_id"] = text_or_null(output_asset_id);
  payload["status"] = std::string(status);
  sink.emit(kImageStatusEvent, payload);
  return {};
}

// The done event carries no error kind. The kind goes to the store here, and the caller returns it
// as its own result.
WorkbenchResult<void> finish_workbench_message(WorkbenchStore& store, std::string_view message_id,
                                               WorkbenchErrorKind kind, WorkbenchEventSink& sink,
                                               std::string_view operation_id, std::string_view conversation_id) {
  auto saved = store.fail_message(message_id, kind);
  if (!saved) return std::unexpected(saved.error());
  emit_operation_done(sink, operation_id, conversation_id);
  return {};
}

}  // namespace lorq::workbench
