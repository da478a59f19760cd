#include <lorq/testsupport/model_answers.hpp>

#include <string_view>
#include <utility>

#include <lorq/contract/json.hpp>

namespace lorq::testsupport {
namespace {

using contract::Json;

// The request's JSON body, or an empty object when it does not read.
Json body_of(const LoggedRequest& request) {
  auto parsed = contract::read_json(request.body);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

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
  std::string_view name;
  Json data;
};

ScriptedAnswer stream_answer(const std::vector<Event>& events, bool done_marker) {
  ScriptedAnswer answer;
  for (const auto& event : events) {
    if (!event.name.empty()) answer.body.append("event: ").append(event.name).append("\n");
    answer.body.append("data: ").append(contract::to_compact(event.data)).append("\n\n");
  }
  if (done_marker) answer.body.append("data: [DONE]\n\n");
  answer.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  answer.chunked = true;
  return answer;
}

}  // namespace

ScriptedAnswer model_catalog_answer(const ModelAnswerOptions& options) {
  Json data = Json::array();
  for (const auto& id : options.models) {
    data.push_back({{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "trial"}});
  }
  return json_answer({{"object", "list"}, {"data", std::move(data)}});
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
  const Json started = {{"id", "msg_trial"},        {"type", "message"},
                        {"role", "assistant"},      {"model", model},
                        {"content", Json::array()}, {"stop_reason", nullptr},
                        {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}};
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
  const Json usage = {{"input_tokens", 10},
                      {"input_tokens_details", {{"cached_tokens", 0}}},
                      {"output_tokens", 5},
                      {"output_tokens_details", {{"reasoning_tokens", 0}}},
                      {"total_tokens", 15}};
  Json response = {{"id", "resp_trial"},      {"object", "response"}, {"created_at", 0},
                   {"status", "in_progress"}, {"model", model},       {"output", Json::array()}};
  Json completed = response;
  completed["status"] = "completed";
  completed["output"] = Json::array({item});
  completed["usage"] = usage;
  if (!wants_stream(body)) return json_answer(completed);

  Json added = item;
  added["status"] = "in_progress";
  added["content"] = Json::array();
  const Json empty_part = {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
  const Json at = {{"item_id", "msg_trial"}, {"output_index", 0}, {"content_index", 0}};
  auto with = [&at](Json event) {
    for (const auto& [key, value] : at.items()) event[key] = value;
    return event;
  };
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
  service.set_handler("/v1/models", [options](const LoggedRequest&) { return model_catalog_answer(options); });
  service.set_handler("/v1/messages",
                      [options](const LoggedRequest& request) { return messages_answer(request, options); });
  service.set_handler("/v1/messages/count_tokens", [](const LoggedRequest&) {
    return json_answer({{"input_tokens", 10}});
  });
  service.set_handler("/v1/responses",
                      [options](const LoggedRequest& request) { return responses_answer(request, options); });
  service.set_handler("/v1/chat/completions",
                      [options](const LoggedRequest& request) { return chat_completions_answer(request, options); });
}

}  // namespace lorq::testsupport
