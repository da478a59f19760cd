/*
 * Speaks to the router over HTTP for two jobs, a streamed chat answer and a generated picture. For
 * chat, the body is read piece by piece and cut into lines, and each line may add text to one
 * growing answer, which is also announced as an event while it grows. For pictures, a JSON request
 * is built, sent whole, and the reply, raw or wrapped in JSON, is reduced to image bytes that must
 * pass validation before they reach the store. Deadlines and cancellation come back as error kinds
 * of their own.
 */
#include <lorq/workbench/router_calls.hpp>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/unicode_text.hpp>
#include <lorq/workbench/orchestrate.hpp>

namespace lorq::workbench {
namespace {

using contract::Json;
using contract::JsonNode;
using Kind = WorkbenchErrorKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kImagePath = "/v1/images/generations?response_format=binary";

enum class LineResult : std::uint8_t { kGoOn, kDone };

// The reader refuses a repeated name, so the first is the only one.
const JsonNode* member_of(const JsonNode& object, std::string_view name) {
  for (const auto& [key, value] : object.members) {
    if (key == name) return &value;
  }
  return nullptr;
}

LineResult handle_line(std::string_view raw, std::string& answer, const ChatStreamContext& context) {
  // The repair to valid UTF-8 happens on a whole line, never on a read piece, so a character cut
  // in two by a read boundary is complete again by now.
  const std::string line = trim_unicode(contract::to_valid_utf8(raw));
  if (line.size() < 5 || !line.starts_with("data:")) return LineResult::kGoOn;
  // Five is the length of "data:". From "data: {...}" this leaves " {...}", and the trim takes the
  // space that may follow the colon.
  const std::string payload = trim_unicode(std::string_view(line).substr(5));
  if (payload.empty()) return LineResult::kGoOn;
  // The end of the answer, whether or not the router keeps the connection open.
  if (payload == "[DONE]") return LineResult::kDone;
  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto value = contract::read_json(payload, options);
  // A payload that does not parse, or has no text at the pointer, is skipped rather than failing
  // the answer: one odd event must not lose the text already gathered.
  if (!value) return LineResult::kGoOn;
  const Json::json_pointer pointer("/choices/0/delta/content");
  if (!value->contains(pointer)) return LineResult::kGoOn;
  const Json& content = value->at(pointer);
  if (!content.is_string()) return LineResult::kGoOn;
  answer += content.get<std::string>();
  if (context.events != nullptr) {
    // The split is made again on the whole answer, because a directive can arrive spread over
    // several events. The event therefore carries all visible text so far, not just the newest
    // part.
    const SplitAnswer split = split_image_directive(answer, context.default_size);
    emit_chat_delta(*context.events, context.operation_id, context.conversation_id, context.message_id,
                    split.visible_text);
  }
  return LineResult::kGoOn;
}

}  // namespace

WorkbenchResult<std::string> stream_chat_completion(RouterConnection& connection, std::string_view path,
                                                    std::string_view authorization, std::string_view body,
                                                    Deadline deadline, const ChatStreamContext& context) {
  auto head = connection.exchange_request_head("POST", path, authorization, body, deadline, true);
  if (!head) return std::unexpected(head.error());
  if (head->status != 200) return std::unexpected(Kind::kChatFailed);
  // The body has no total size limit. What ends a long stream is the deadline, the idle limit or
  // the length check on a single line.
  BodyReader reader(connection, *head, deadline, std::numeric_limits<std::size_t>::max(), true);
  std::string answer;
  std::string line;
  std::string piece;
  while (true) {
    // Renewed before each read, so a slow answer may go on as long as pieces keep coming, within
    // the overall deadline given to the reader.
    reader.set_idle_deadline(Clock::now() + kChatIdleLimit);
    piece.clear();
    auto more = reader.read_some(piece, 4'096);
    if (!more) {
      const Kind kind = more.error();
      // Timeout and cancellation keep their kind so the caller can tell them from a broken answer;
      // other read errors become a chat failure.
      if (kind == Kind::kTimeout || kind == Kind::kCancelled) return std::unexpected(kind);
      return std::unexpected(Kind::kChatFailed);
    }
    if (!*more) return answer;
    for (char c : piece) {
      // Dropping the carriage return lets lines end in either CR LF or LF alone.
      if (c == '\r') continue;
      if (c != '\n') {
        // Without this check a stream that never sends a newline would grow the line buffer
        // without end.
        if (line.size() > kMaxEventLineBytes) return std::unexpected(Kind::kChatFailed);
        line.push_back(c);
        continue;
      }
      const LineResult result = handle_line(line, answer, context);
      line.clear();
      if (result == LineResult::kDone) return answer;
    }
  }
}

std::string build_image_request(std::string_view model, std::string_view prompt, std::string_view size,
                                const std::optional<std::string>& data_url) {
  Json body = Json::object();
  // One reference picture goes out under both names, as a plain string and as a list of one. With
  // no reference neither key is present.
  if (data_url) {
    body["image"] = *data_url;
    body["images"] = Json::array({*data_url});
  }
  body["model"] = std::string(model);
  body["n"] = 1;
  body["prompt"] = std::string(prompt);
  body["size"] = std::string(size);
  return contract::to_compact(body);
}

WorkbenchResult<std::string> read_image_answer(RouterResponse response) {
  std::string& body = response.body;
  // Raw pictures are known by their first bytes, whatever the content type says. In WebP, bytes 0
  // to 3 are RIFF, 4 to 7 a length and 8 to 11 WEBP, hence the minimum of 12.
  if (body.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) || body.starts_with("\xff\xd8\xff") ||
      (body.size() >= 12 && body.starts_with("RIFF") && body.compare(8, 4, "WEBP") == 0)) {
    return std::move(body);
  }
  if (response.content_type.find("json") == std::string::npos && !body.starts_with("{")) {
    return std::unexpected(Kind::kImageFailed);
  }
  // Read as nodes and decoded from the node's text: a Json value of the answer would copy the
  // picture's text (27 MB for 20 MiB) twice more. The answer's text and then its nodes go as
  // soon as they have been read.
  std::optional<contract::Bytes> bytes;
  {
    auto root = contract::read_json_node(body);
    // Swapping with an empty string gives the buffer back at once; clear() would keep its
    // capacity.
    std::string().swap(body);
    if (!root || root->type != JsonNode::Type::kObject) return std::unexpected(Kind::kImageFailed);
    // The node pointers found from here on point into root, so the decoding has to finish inside
    // this block.
    const JsonNode* data = member_of(*root, "data");
    if (data == nullptr || data->type != JsonNode::Type::kArray || data->items.size() != 1 ||
        data->items[0].type != JsonNode::Type::kObject) {
      return std::unexpected(Kind::kImageFailed);
    }
    const JsonNode* b64 = member_of(data->items[0], "b64_json");
    if (b64 == nullptr || b64->type != JsonNode::Type::kString) return std::unexpected(Kind::kImageFailed);
    bytes = contract::base64_decode(b64->text);
  }
  if (!bytes) return std::unexpected(Kind::kImageFailed);
  return std::string(bytes->begin(), bytes->end());
}

std::string reference_data_url(std::string_view format, std::string_view bytes) {
  std::string_view media = "image/png";
  if (format == "jpeg" || format == "jpg") media = "image/jpeg";
  if (format == "webp") media = "image/webp";
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return "data:" + std::string(media) + ";base64," + contract::base64_encode({data, bytes.size()});
}

WorkbenchResult<AssetMeta> generate_workbench_image(const WorkbenchRouterTarget& target, Deadline deadline,
                                                    CancelFlag cancel, std::string_view authorization,
                                                    std::string_view body, WorkbenchStore& store,
                                                    const ChannelHooks& hooks) {
  auto connection = connect_workbench_router(target, deadline, std::move(cancel), hooks);
  if (!connection) return std::unexpected(connection.error());
  auto response =
      (*connection)->send_router_request("POST", kImagePath, authorization, body, deadline, kMaxImageAnswerBytes, true);
  // The connection is dropped before decoding, validation and the disk write, so it is not held
  // open during work that no longer needs it.
  connection->reset();
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(Kind::kImageFailed);
  auto bytes = read_image_answer(std::move(*response));
  if (!bytes) return std::unexpected(bytes.error());
  auto checked = validate_workbench_image(std::move(*bytes));
  if (!checked) return std::unexpected(checked.error());
  return store.store_asset(std::move(*checked), "generate");
}

}  // namespace lorq::workbench
