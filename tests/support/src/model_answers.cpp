/*
 * Builds canned replies in the shapes of several model APIs and installs them as handlers on a
 * fake service. The text replies parse the request body, echo its model name and let its `stream`
 * flag pick between one JSON document and an event stream. `json_answer` and `stream_answer` turn
 * the JSON into a scripted answer with matching headers. Ids, times and token counts are constants
 * and nothing is kept between calls, so equal requests with equal options get equal replies.
 */
#include <lorq/test_support/model_answers.hpp>

#include <cstdint>
#include <string_view>
#include <utility>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/json.hpp>

namespace lorq::testsupport {
namespace {

using contract::Json;

// The request's JSON body, or an empty object when it does not read.
Json body_of(const LoggedRequest& request) {
  // An array or a bare value also counts as unreadable, so callers may look up keys without
  // checking the type first.
  auto parsed = contract::read_json(request.body);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// Only the JSON value true counts; a missing key, false or the string "true" gives one document.
bool wants_stream(const Json& body) { return body.contains("stream") && body["stream"] == true; }

std::string model_of(const Json& body) {
  if (body.contains("model") && body["model"].is_string()) return body["model"].get<std::string>();
  return "unknown-model";
}

ScriptedAnswer json_answer(const Json& body) {
  ScriptedAnswer answer;
  answer.body = contract::to_compact(body);
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

// An event stream: each event named when `name` is not empty, as the Anthropic and
// OpenAI responses streams do; chat completions send data lines only.
struct Event {
  // Views the caller's text, which must outlive the event; the calls below pass literals.
  std::string_view name;
  Json data;
};

ScriptedAnswer stream_answer(const std::vector<Event>& events, bool done_marker) {
  ScriptedAnswer answer;
  for (const auto& event : events) {
    // An event named message_stop becomes "event: message_stop", its data line and a blank line,
    // which ends the event. The data has to stay on one line, hence the compact form.
    if (!event.name.empty()) answer.body.append("event: ").append(event.name).append("\n");
    answer.body.append("data: ").append(contract::to_compact(event.data)).append("\n\n");
  }
  // An OpenAI chat completions stream ends with this line, which is not JSON; the other two
  // streams end with a named event.
  if (done_marker) answer.body.append("data: [DONE]\n\n");
  answer.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  answer.chunked = true;
  return answer;
}

ScriptedAnswer catalog_answer(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) {
    data.push_back({{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "trial"}});
  }
  return json_answer({{"object", "list"}, {"data", std::move(data)}});
}

// 48x48 RGB, one zlib-compressed IDAT, every CRC correct: browsers decode it.
constexpr std::uint8_t kTrialPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x30, 0x00, 0x00, 0x00, 0x30, 0x08, 0x02, 0x00, 0x00, 0x00, 0xd8, 0x60, 0x6e, 0xd0, 0x00, 0x00, 0x00, 0x7f, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xd8, 0xc1, 0x0d, 0x80, 0x30, 0x0c, 0x43, 0x51, 0x0f, 0xc6, 0x48, 0x0c, 0xcb,
    0x08, 0x9c, 0x98, 0x80, 0x01, 0xba, 0x00, 0x88, 0x50, 0xda, 0xc8, 0x41, 0x5f, 0xf2, 0x00, 0xef, 0x14, 0xd9, 0xd1,
    0x79, 0x6c, 0x56, 0x11, 0x20, 0x40, 0x80, 0x00, 0x55, 0x06, 0xed, 0xeb, 0x72, 0x99, 0x6c, 0xd0, 0x9d, 0x63, 0x88,
    0x4c, 0xf3, 0x34, 0x7d, 0x26, 0xcd, 0xa3, 0xf4, 0xb1, 0x94, 0xa0, 0x79, 0x65, 0x52, 0x8e, 0x26, 0x6e, 0x2a, 0x08,
    0x1a, 0xa5, 0x09, 0x9a, 0x94, 0xa9, 0x89, 0x98, 0x00, 0x7d, 0x01, 0xcd, 0xd0, 0x3c, 0x9a, 0x00, 0x01, 0x02, 0x04,
    0x88, 0x4b, 0x5d, 0x1c, 0x64, 0x57, 0x3f, 0x68, 0x8c, 0x45, 0x4b, 0xbe, 0xe3, 0x0c, 0x72, 0x1c, 0x8a, 0xa6, 0x53,
    0xda, 0xf1, 0xd9, 0xc0, 0x7f, 0x08, 0x10, 0x20, 0x40, 0xbf, 0x06, 0x35, 0xfa, 0xf1, 0xd0, 0x15, 0x6f, 0x48, 0xeb,
    0xd4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

// `name=value` among the target's query parameters.
bool query_has(std::string_view target, std::string_view parameter) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return false;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    // For "?size=1&response_format=binary" the first pass compares "size=1" and drops seven
    // characters; the second compares all the rest, as `end` is then npos. Only a whole parameter
    // matches, with no percent-decoding.
    if (query.substr(0, end) == parameter) return true;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

// The length is passed because the image holds zero bytes, at which a plain C string would end.
std::string trial_image_png() { return {reinterpret_cast<const char*>(kTrialPng), sizeof kTrialPng}; }

ScriptedAnswer model_catalog_answer(const ModelAnswerOptions& options) { return catalog_answer(options.models); }

ScriptedAnswer image_catalog_answer(const ModelAnswerOptions& options) { return catalog_answer(options.image_models); }

ScriptedAnswer image_generation_answer(const LoggedRequest& request) {
  const Json body = body_of(request);
  // A body that does not parse arrives here as an empty object and so gets the same 400.
  const bool usable =
      body.contains("model") && body["model"].is_string() && body.contains("prompt") && body["prompt"].is_string();
  if (!usable) {
    ScriptedAnswer refused = json_answer(
        {{"error", {{"message", "an image request needs a model and a prompt"}, {"type", "invalid_request_error"}}}});
    refused.status = 400;
    return refused;
  }
  const std::string image = trial_image_png();
  if (query_has(request.target, "response_format=binary")) {
    ScriptedAnswer answer;
    answer.body = image;
    answer.headers = {{"Content-Type", "image/png"}};
    return answer;
  }
  // JSON text cannot carry raw image bytes, hence base64. The innermost braces are a key and its
  // value, the next pair the object, and the outer one the array's list.
  return json_answer(
      {{"created", 0}, {"data", Json::array({{{"b64_json", contract::base64_encode(contract::as_bytes(image))}}})}});
}

ScriptedAnswer messages_answer(const LoggedRequest& request, const ModelAnswerOptions& options) {
  const Json body = body_of(request);
  const std::string model = model_of(body);
  const Json usage = {{"input_tokens", 10}, {"output_tokens", 5}};
  if (!wants_stream(body)) {
    return json_answer({{"id", "msg_trial"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", model},
                        {"content", Json::array({{{"type", "text"}, {"text", options.reply}}})},
                        {"stop_reason", "end_turn"},
                        {"stop_sequence", nullptr},
                        {"usage", usage}});
  }
  // The message as it stands before any text: empty content, no stop reason yet and 1 output
  // token. `message_delta` later brings the stop reason and the final count of 5, the same as in
  // the single document.
  const Json started = {{"id", "msg_trial"},        {"type", "message"},
                        {"role", "assistant"},      {"model", model},
                        {"content", Json::array()}, {"stop_reason", nullptr},
                        {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}};
  // The order matters: a block is opened, filled and stopped under its index before the message
  // itself ends. The whole reply travels in one delta, so joining the deltas gives
  // `options.reply`.
  return stream_answer(
      {
          {"message_start", {{"type", "message_start"}, {"message", started}}},
          {"content_block_start",
           {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}},
          {"content_block_delta",
           {{"type", "content_block_delta"},
            {"index", 0},
            {"delta", {{"type", "text_delta"}, {"text", options.reply}}}}},
          {"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}},
          {"message_delta",
           {{"type", "message_delta"},
            {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
            {"usage", {{"output_tokens", 5}}}}},
          {"message_stop", {{"type", "message_stop"}}},
      },
      false);
}

ScriptedAnswer responses_answer(const LoggedRequest& request, const ModelAnswerOptions& options) {
  const Json body = body_of(request);
  const std::string model = model_of(body);
  const Json text_part = {{"type", "output_text"}, {"text", options.reply}, {"annotations", Json::array()}};
  const Json item = {{"type", "message"},
                     {"id", "msg_trial"},
                     {"status", "completed"},
                     {"role", "assistant"},
                     {"content", Json::array({text_part})}};
  // The total is the sum of both counts, 10 + 5 = 15, and has to follow if either changes.
  const Json usage = {{"input_tokens", 10},
                      {"input_tokens_details", {{"cached_tokens", 0}}},
                      {"output_tokens", 5},
                      {"output_tokens_details", {{"reasoning_tokens", 0}}},
                      {"total_tokens", 15}};
  Json response = {{"id", "resp_trial"},      {"object", "response"}, {"created_at", 0},
                   {"status", "in_progress"}, {"model", model},       {"output", Json::array()}};
  // A copy, so `response` stays in progress with no output for the opening event while this one
  // becomes the finished document.
  Json completed = response;
  completed["status"] = "completed";
  completed["output"] = Json::array({item});
  completed["usage"] = usage;
  if (!wants_stream(body)) return json_answer(completed);

  // The same item before its content, under the same id, so a client can match the two.
  Json added = item;
  added["status"] = "in_progress";
  added["content"] = Json::array();
  const Json empty_part = {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
  const Json at = {{"item_id", "msg_trial"}, {"output_index", 0}, {"content_index", 0}};
  // Adds the item id and both indexes to an event about a content part. The delta event, for one,
  // gains item_id "msg_trial", output_index 0 and content_index 0. The item events carry only
  // their output index and do not go through here.
  auto with = [&at](Json event) {
    for (const auto& [key, value] : at.items()) event[key] = value;
    return event;
  };
  // What was added is also marked done with its full content, innermost first, and the last event
  // repeats the whole response. A client may therefore build the text from the delta or take the
  // final copy.
  return stream_answer(
      {
          {"response.created", {{"type", "response.created"}, {"response", response}}},
          {"response.output_item.added",
           {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}}},
          {"response.content_part.added", with({{"type", "response.content_part.added"}, {"part", empty_part}})},
          {"response.output_text.delta", with({{"type", "response.output_text.delta"}, {"delta", options.reply}})},
          {"response.output_text.done", with({{"type", "response.output_text.done"}, {"text", options.reply}})},
          {"response.content_part.done", with({{"type", "response.content_part.done"}, {"part", text_part}})},
          {"response.output_item.done", {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}},
          {"response.completed", {{"type", "response.completed"}, {"response", completed}}},
      },
      false);
}

ScriptedAnswer chat_completions_answer(const LoggedRequest& request, const ModelAnswerOptions& options) {
  const Json body = body_of(request);
  const std::string model = model_of(body);
  const Json usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  if (!wants_stream(body)) {
    return json_answer({{"id", "chatcmpl-trial"},
                        {"object", "chat.completion"},
                        {"created", 0},
                        {"model", model},
                        {"choices", Json::array({{{"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", options.reply}}},
                                                  {"finish_reason", "stop"}}})},
                        {"usage", usage}});
  }
  auto chunk = [&model](Json choices) {
    return Json{{"id", "chatcmpl-trial"},
                {"object", "chat.completion.chunk"},
                {"created", 0},
                {"model", model},
                {"choices", std::move(choices)}};
  };
  // Usage travels in a chunk of its own with an empty `choices`, after the one that gives the
  // finish reason, so a client cannot count on a first choice in every chunk.
  Json last = chunk(Json::array());
  last["usage"] = usage;
  return stream_answer(
      {
          {"", chunk(Json::array(
                   {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", ""}}}, {"finish_reason", nullptr}}}))},
          {"",
           chunk(Json::array({{{"index", 0}, {"delta", {{"content", options.reply}}}, {"finish_reason", nullptr}}}))},
          {"", chunk(Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}))},
          {"", std::move(last)},
      },
      true);
}

void add_model_answers(FakeService& service, const ModelAnswerOptions& options) {
  // Each handler that needs the options holds its own copy, since it outlives this call and the
  // default argument is a temporary.
  service.set_handler("/v1/models", [options](const LoggedRequest&) { return model_catalog_answer(options); });
  service.set_handler("/v1/models/image", [options](const LoggedRequest&) { return image_catalog_answer(options); });
  // Handlers are found by path without the query, so a request with response_format=binary arrives
  // here too and the function reads the query itself.
  service.set_handler("/v1/images/generations", image_generation_answer);
  service.set_handler("/v1/messages",
                      [options](const LoggedRequest& request) { return messages_answer(request, options); });
  // Gives the same 10 that the messages replies report as input tokens, so the count and the usage
  // agree.
  service.set_handler("/v1/messages/count_tokens", [](const LoggedRequest&) {
    return json_answer({{"input_tokens", 10}});
  });
  service.set_handler("/v1/responses",
                      [options](const LoggedRequest& request) { return responses_answer(request, options); });
  service.set_handler("/v1/chat/completions",
                      [options](const LoggedRequest& request) { return chat_completions_answer(request, options); });
}

}  // namespace lorq::testsupport
