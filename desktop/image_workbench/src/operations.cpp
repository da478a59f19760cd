// The two workbench operations, send and regenerate. Each holds the operation slot from
// its start to its end and reports through the workbench events.
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/workbench/orchestrate.hpp>
#include <lorq/workbench/router_calls.hpp>
#include <lorq/workbench/service.hpp>

namespace lorq::workbench {
namespace {

using contract::Json;
using Kind = WorkbenchErrorKind;
using Clock = std::chrono::steady_clock;

// Applies per request, not per operation: a send with one chat call and two images may spend up to
// 540 seconds on them. The steady clock keeps changes to the system time out of it.
constexpr std::chrono::seconds kRequestDeadline{180};
constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kImagePath = "/v1/images/generations?response_format=binary";
constexpr std::string_view kAllowedSizes[] = {"1024x1024", "1792x1024", "1024x1792"};

// Frees the operation slot on every way out.
class SlotGuard {
 public:
  // Create it only after begin_operation has succeeded. Otherwise a refused call would free the
  // slot of the operation that is still running.
  explicit SlotGuard(WorkbenchService& service) : service_(service) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { service_.end_operation(); }

 private:
  WorkbenchService& service_;
};

// The bearer value, wiped when the operation ends.
class Authorization {
 public:
  explicit Authorization(std::string_view key) : value_("Bearer " + std::string(key)) {}
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;
  ~Authorization() { contract::secure_wipe(value_); }
  // A view into value_, so it must not be used after this object is gone.
  [[nodiscard]] std::string_view value() const { return value_; }

 private:
  std::string value_;
};

// Returns the first match or null. The pointer leads into the vector and is valid only while that
// vector lives unchanged.
template <class T>
const T* find_by_id(const std::vector<T>& records, std::string_view id) {
  for (const auto& record : records) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

bool listed(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Builds one entry per message of the conversation, in snapshot order. Only succeeded jobs add
// their prompt, so failed or cancelled attempts do not enter the history as images that exist.
std::vector<ChatHistoryEntry> collect_chat_history(const Snapshot& snapshot, std::string_view conversation_id) {
  std::vector<ChatHistoryEntry> out;
  for (const auto& message : snapshot.messages) {
    if (message.conversation_id != conversation_id) continue;
    ChatHistoryEntry entry{message.role, message.visible_text, {}, std::nullopt};
    for (const auto& job : snapshot.jobs) {
      if (job.status == "succeeded" && listed(message.job_ids, job.id)) entry.image_prompts.push_back(job.prompt);
    }
    if (message.reference_asset_id) entry.reference_note = std::string();
    out.push_back(std::move(entry));
  }
  return out;
}

// The newest succeeded job of the conversation: messages newest first, each one's jobs last first.
const ImageJob* latest_succeeded_job(const Snapshot& snapshot, std::string_view conversation_id) {
  for (auto message = snapshot.messages.rbegin(); message != snapshot.messages.rend(); ++message) {
    if (message->conversation_id != conversation_id) continue;
    // An id without a job record, or with a job in another state, is passed over and the search
    // goes on to older ones.
    for (auto id = message->job_ids.rbegin(); id != message->job_ids.rend(); ++id) {
      const ImageJob* job = find_by_id(snapshot.jobs, *id);
      if (job != nullptr && job->status == "succeeded") return job;
    }
  }
  return nullptr;
}

}  // namespace

// Takes the prompt from the same job that latest_succeeded_asset picks, so for one snapshot the
// two belong together.
std::optional<std::string> latest_succeeded_prompt(const Snapshot& snapshot, std::string_view conversation_id) {
  const ImageJob* job = latest_succeeded_job(snapshot, conversation_id);
  return job != nullptr ? std::optional<std::string>(job->prompt) : std::nullopt;
}

// Empty when no job has succeeded, and also when the job found has no output asset.
std::optional<std::string> latest_succeeded_asset(const Snapshot& snapshot, std::string_view conversation_id) {
  const ImageJob* job = latest_succeeded_job(snapshot, conversation_id);
  return job != nullptr ? job->output_asset_id : std::nullopt;
}

// Runs one exchange: validate the input, store the user and assistant messages, stream the chat
// answer, record it with its image jobs, then run those jobs one after another. Checks up to
// append_exchange return with no message stored. An image that fails is recorded on its job and
// does not fail the send, so a returned snapshot may hold failed or cancelled jobs.
WorkbenchResult<Snapshot> run_workbench_send(WorkbenchService& service, const SendInput& input,
                                             WorkbenchEventSink& events) {
  const std::string operation_id = new_workbench_id("op");
  // Claims the slot before any other work and yields the cancel flag that the network calls and
  // the job loop watch. On an error the guard does not exist yet, so the slot is left alone.
  auto cancel = service.begin_operation(operation_id, input.conversation_id);
  if (!cancel) return std::unexpected(cancel.error());
  SlotGuard slot(service);
  WorkbenchStore& store = service.store();
  const std::string& conversation_id = input.conversation_id;

  std::string text = trim_unicode(input.text);
  // Blank text is accepted only with a reference image, and a stock instruction in the user's
  // language then stands in for it. That text is also what gets stored and what intent detection
  // reads.
  if (text.empty()) {
    if (!input.reference_asset_id) return std::unexpected(Kind::kInputEmpty);
    text = service.is_english() ? "Continue editing from this reference image." : "根据这张参考图继续改。";
  }
  // Counts bytes after trimming, not characters, so Chinese text reaches the limit with fewer
  // characters than ASCII.
  if (text.size() > kMaxMessageBytes) return std::unexpected(Kind::kInputTooLarge);

  auto snapshot = store.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  const Conversation* found = find_by_id(snapshot->conversations, conversation_id);
  if (found == nullptr) return std::unexpected(Kind::kFailed);
  const Conversation conversation = *found;

  const auto catalogs = service.catalogs();
  if (!catalogs) return std::unexpected(Kind::kNotReady);
  // The conversation's own choice wins, then the default if the catalog offers it. For images the
  // first catalog entry is the last resort; chat has no such fallback.
  std::optional<std::string> chat_model = conversation.selected_chat_model;
  if (!chat_model && listed(catalogs->chat_models, kDefaultChatModel)) chat_model = std::string(kDefaultChatModel);
  std::optional<std::string> image_model = conversation.selected_image_model;
  if (!image_model) {
    if (listed(catalogs->image_models, kDefaultImageModel)) {
      image_model = std::string(kDefaultImageModel);
    } else if (!catalogs->image_models.empty()) {
      image_model = catalogs->image_models.front();
    }
  }
  // Covers stored choices too: a selected model that the catalog no longer lists gives kNotReady
  // and is not swapped for the default.
  if (!chat_model || !image_model || !listed(catalogs->chat_models, *chat_model) ||
      !listed(catalogs->image_models, *image_model)) {
    return std::unexpected(Kind::kNotReady);
  }
  const std::string& size = conversation.selected_size;
  if (std::find(std::begin(kAllowedSizes), std::end(kAllowedSizes), size) == std::end(kAllowedSizes)) {
    return std::unexpected(Kind::kNotReady);
  }

  const std::string user_id = new_workbench_id("m");
  const std::string assistant_id = new_workbench_id("m");
  // The emptiness flag comes from the snapshot read before the append, so it is true just for the
  // conversation's first exchange.
  if (auto saved = store.append_exchange(conversation_id, conversation.message_ids.empty(), text, user_id, assistant_id,
                                         input.reference_asset_id);
      !saved) {
    return std::unexpected(saved.error());
  }
  emit_workbench_phase(events, operation_id, conversation_id, assistant_id, "requesting");

  // Read again because the first snapshot predates the exchange just appended.
  auto history_snapshot = store.snapshot();
  if (!history_snapshot) return std::unexpected(history_snapshot.error());
  ChatPromptInput prompt_input;
  prompt_input.history = collect_chat_history(*history_snapshot, conversation_id);
  prompt_input.latest_prompt = latest_succeeded_prompt(*history_snapshot, conversation_id);
  prompt_input.force_image = input.force_image;
  prompt_input.has_reference = input.reference_asset_id.has_value();
  auto messages = build_workbench_system_prompt(prompt_input);
  if (!messages) return std::unexpected(messages.error());
  Json body = Json::object();
  body["messages"] = std::move(*messages);
  body["model"] = *chat_model;
  body["stream"] = true;
  const Authorization authorization(input.api_key);

  // One deadline covers both connecting and streaming, so a slow connection leaves less time for
  // the answer.
  const auto chat_deadline = Clock::now() + kRequestDeadline;
  auto connection = connect_workbench_router(input.target, chat_deadline, *cancel, service.hooks());
  if (!connection) return std::unexpected(connection.error());
  emit_workbench_phase(events, operation_id, conversation_id, assistant_id, "thinking");

  // Marks the assistant message as failed, emits the done event and returns the kind. If the
  // failure cannot be saved, the store's error is returned in its place.
  auto fail_exchange = [&](Kind kind) -> WorkbenchResult<Snapshot> {
    if (auto saved = finish_workbench_message(store, assistant_id, kind, events, operation_id, conversation_id);
        !saved) {
      return std::unexpected(saved.error());
    }
    return std::unexpected(kind);
  };
  const ChatStreamContext context{size, &events, operation_id, conversation_id, assistant_id};
  auto answer = stream_chat_completion(**connection, kChatPath, authorization.value(), contract::to_compact(body),
                                       chat_deadline, context);
  // Releases the chat connection itself, not the result around it, so it is not held open while
  // the images are made.
  connection->reset();
  if (!answer) return fail_exchange(answer.error());

  const SplitAnswer split = split_image_directive(*answer, size);
  auto latest = store.snapshot();
  if (!latest) return std::unexpected(latest.error());
  // An explicit reference is passed apart from the conversation's latest image, which is looked up
  // in a snapshot taken after the answer has ended.
  auto requests = detect_image_intent(split.directives, text, input.force_image, input.reference_asset_id,
                                      latest_succeeded_asset(*latest, conversation_id), size, service.is_english());
  if (!requests) return fail_exchange(requests.error());

  std::vector<WorkbenchStore::JobRequest> job_requests;
  // The store gets action, prompt and size only. The reference asset id stays in requests, where
  // the loop below reads it.
  for (const auto& request : *requests) job_requests.push_back({request.action, request.prompt, request.size});
  std::vector<std::string> job_ids;
  // Fills job_ids. The loop pairs job_ids[i] with request i, so there must be one id per request,
  // in the same order.
  if (auto saved = store.record_answer(assistant_id, split.visible_text, job_requests, job_ids); !saved) {
    return std::unexpected(saved.error());
  }
  if (!requests->empty()) emit_workbench_phase(events, operation_id, conversation_id, assistant_id, "imaging");

  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    const ImageRequest& request = (*requests)[i];
    auto finish = [&](std::string_view status, std::optional<std::string> asset, std::optional<Kind> kind) {
      return finish_workbench_job(store, job_ids[i], status, std::move(asset), kind, events, operation_id,
                                  conversation_id, assistant_id);
    };
    WorkbenchResult<void> finished;
    // Tested before each job, so a cancel during the first of three still gives the other two a
    // final "cancelled" status, without a request being sent.
    if ((*cancel)->load()) {
      finished = finish("cancelled", std::nullopt, Kind::kCancelled);
    } else {
      std::optional<std::string> data_url;
      WorkbenchResult<AssetMeta> made = std::unexpected(Kind::kFailed);
      bool reference_ok = true;
      // Only an edit sends a source image; for other actions data_url stays empty. A missing or
      // unreadable reference skips the request and becomes the job's error.
      if (request.action == "edit") {
        auto reference = request.reference_asset_id
                             ? store.read_asset(*request.reference_asset_id)
                             : WorkbenchResult<std::pair<AssetMeta, std::string>>(std::unexpected(Kind::kNoReference));
        if (reference) {
          data_url = reference_data_url(reference->first.format, reference->second);
        } else {
          // The job ends with the reason instead of staying "running".
          reference_ok = false;
          made = std::unexpected(reference.error());
        }
      }
      if (reference_ok) {
        const std::string image_body = build_image_request(*image_model, request.prompt, request.size, data_url);
        // The deadline is computed here, inside the loop, so an earlier slow image does not use up
        // the time of a later one.
        made = generate_workbench_image(input.target, Clock::now() + kRequestDeadline, *cancel, authorization.value(),
                                        image_body, store, service.hooks());
      }
      if (made) {
        finished = finish("succeeded", made->id, std::nullopt);
      } else {
        // The flag is read again because a cancelled request can come back with another error: a
        // timeout with the flag set is recorded as cancelled. An image that was made counts as
        // succeeded even if a cancel came in meanwhile.
        const Kind kind = (*cancel)->load() ? Kind::kCancelled : made.error();
        finished = finish(kind == Kind::kCancelled ? "cancelled" : "failed", std::nullopt, kind);
      }
    }
    // Only a failure to save stops the loop; a failed image lets the next job run.
    if (!finished) return std::unexpected(finished.error());
  }

  // Returns the snapshot that becomes the result. The done event follows it, so the phase is
  // already cleared when listeners hear of the end.
  auto done = store.clear_message_phase(assistant_id);
  if (!done) return std::unexpected(done.error());
  emit_operation_done(events, operation_id, conversation_id);
  return done;
}

// Runs one stored job again with its saved action, prompt and size and the conversation's selected
// image model, without a chat call. The outcome is written to the same job. Unlike in a send, a
// failed image is returned as the error of the whole operation.
WorkbenchResult<Snapshot> run_workbench_regenerate(WorkbenchService& service, const RegenerateInput& input,
                                                   WorkbenchEventSink& events) {
  const std::string operation_id = new_workbench_id("op");
  auto cancel = service.begin_operation(operation_id, input.conversation_id);
  if (!cancel) return std::unexpected(cancel.error());
  SlotGuard slot(service);
  WorkbenchStore& store = service.store();

  auto snapshot = store.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  const ImageJob* found_job = find_by_id(snapshot->jobs, input.job_id);
  const Conversation* found_conversation = find_by_id(snapshot->conversations, input.conversation_id);
  if (found_job == nullptr || found_conversation == nullptr) return std::unexpected(Kind::kFailed);
  // The job must be one of this conversation's, or another conversation's job would run
  // with this conversation's model and reference.
  const Message* owner = find_by_id(snapshot->messages, found_job->message_id);
  if (owner == nullptr || owner->conversation_id != input.conversation_id) return std::unexpected(Kind::kFailed);
  const ImageJob job = *found_job;
  const Conversation conversation = *found_conversation;
  if (!conversation.selected_image_model) return std::unexpected(Kind::kNotReady);

  std::optional<std::string> reference;
  if (job.action == "edit") {
    // The caller's reference wins over the latest succeeded image. The snapshot predates
    // reset_job, so if this job is itself the newest success, its earlier output serves as the
    // reference.
    reference =
        input.reference_asset_id ? input.reference_asset_id : latest_succeeded_asset(*snapshot, input.conversation_id);
    if (!reference) return std::unexpected(Kind::kNoReference);
  }
  // Comes after the checks above, so a refused call leaves the job's earlier result in place. From
  // here the job has to be given a new final status.
  if (auto reset = store.reset_job(job.id); !reset) return std::unexpected(reset.error());
  emit_workbench_phase(events, operation_id, input.conversation_id, job.message_id, "imaging");

  const Authorization authorization(input.api_key);
  // Saves the failure on the job and returns the kind, or the store's error if saving fails.
  auto fail_job = [&](Kind kind) -> WorkbenchResult<Snapshot> {
    auto saved = finish_workbench_job(store, job.id, "failed", std::nullopt, kind, events, operation_id,
                                      input.conversation_id, job.message_id);
    if (!saved) return std::unexpected(saved.error());
    return std::unexpected(kind);
  };
  std::optional<std::string> data_url;
  if (reference) {
    auto read = store.read_asset(*reference);
    // A reference that cannot be read fails the job rather than leaving it running.
    if (!read) return fail_job(read.error());
    data_url = reference_data_url(read->first.format, read->second);
  }
  const std::string body = build_image_request(*conversation.selected_image_model, job.prompt, job.size, data_url);
  const auto deadline = Clock::now() + kRequestDeadline;
  // Called on the spot, so that any step can return its error and one check below turns it into a
  // failed job. The connection is closed when the lambda returns, before the job's result is
  // saved.
  WorkbenchResult<AssetMeta> made = [&]() -> WorkbenchResult<AssetMeta> {
    auto connection = connect_workbench_router(input.target, deadline, *cancel, service.hooks());
    if (!connection) return std::unexpected(connection.error());
    auto response = (*connection)
                        ->send_router_request("POST", kImagePath, authorization.value(), body, deadline,
                                              kMaxImageAnswerBytes, true);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) return std::unexpected(Kind::kImageFailed);
    auto bytes = read_image_answer(std::move(*response));
    if (!bytes) return std::unexpected(bytes.error());
    // The answer must pass the same image checks as other input before it is stored. Both moves
    // avoid copying the image bytes.
    auto checked = validate_workbench_image(std::move(*bytes));
    if (!checked) return std::unexpected(checked.error());
    return store.store_asset(std::move(*checked), "generate");
  }();
  if (!made) return fail_job(made.error());
  if (auto saved = finish_workbench_job(store, job.id, "succeeded", made->id, std::nullopt, events, operation_id,
                                        input.conversation_id, job.message_id);
      !saved) {
    return std::unexpected(saved.error());
  }
  // Taken after the result is saved so that the caller gets the finished job. If it cannot be
  // read, the error is returned and no done event is sent.
  auto after = store.snapshot();
  if (!after) return std::unexpected(after.error());
  emit_operation_done(events, operation_id, input.conversation_id);
  return after;
}

}  // namespace lorq::workbench
