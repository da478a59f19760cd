#pragma once
// The workbench's requests on a verified router connection: the streamed chat answer and
// the image generation request.

#include <optional>
#include <string>
#include <string_view>

#include <lorq/workbench/channel.hpp>
#include <lorq/workbench/events.hpp>
#include <lorq/workbench/image.hpp>
#include <lorq/workbench/store.hpp>

namespace lorq::workbench {

inline constexpr std::size_t kMaxImageAnswerBytes = 33'554'432;
inline constexpr std::size_t kMaxEventLineBytes = 1'048'576;
inline constexpr std::chrono::seconds kChatIdleLimit{180};

struct ChatStreamContext {
  std::string default_size;
  WorkbenchEventSink* events = nullptr;
  std::string operation_id;
  std::string conversation_id;
  std::string message_id;
};

// POSTs the chat request and reads its server-sent events: the chunked coding is undone
// first, and the stream ends at the body's end (the zero chunk, its length, or the router
// closing) or at the "[DONE]" event. Every content piece sends "workbench-chat-delta"
// with the visible text so far. Answers the whole raw answer text.
WorkbenchResult<std::string> stream_chat_completion(RouterConnection& connection, std::string_view path,
                                                    std::string_view authorization, std::string_view body,
                                                    Deadline deadline, const ChatStreamContext& context);

// {"image"?, "images"?, "model", "n": 1, "prompt", "size"}, compact.
std::string build_image_request(std::string_view model, std::string_view prompt, std::string_view size,
                                const std::optional<std::string>& data_url);
// Raw image bytes (the body itself, moved), or the one b64_json of a JSON answer; kImageFailed
// otherwise.
WorkbenchResult<std::string> read_image_answer(RouterResponse response);
// "data:{media type};base64,{bytes}".
std::string reference_data_url(std::string_view format, std::string_view bytes);

// One image request on a connection of its own, checked and stored with source "generate".
WorkbenchResult<AssetMeta> generate_workbench_image(const WorkbenchRouterTarget& target, Deadline deadline,
                                                    CancelFlag cancel, std::string_view authorization,
                                                    std::string_view body, WorkbenchStore& store,
                                                    const ChannelHooks& hooks = {});

}  // namespace lorq::workbench
