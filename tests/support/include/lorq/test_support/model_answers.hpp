#pragma once
// Canned model answers for a fake relay: the model catalog and one short reply on each of
// the three ways the Agents talk to a model. Claude Code sends Anthropic-style messages,
// Codex sends OpenAI responses, opencode sends OpenAI chat completions; each asks for a
// stream, so every reply is an event stream that ends the way the real services end it.
// The image workbench also reads the image catalog and asks for images: every image it
// asks for is the same small PNG.

#include <string>
#include <vector>

#include <lorq/test_support/fake_service.hpp>

namespace lorq::testsupport {

struct ModelAnswerOptions {
  // Ids of the catalog at /v1/models, in this order.
  std::vector<std::string> models = {"claude-sonnet-4-5", "claude-haiku-4-5", "gpt-5-codex", "gpt-5"};
  // Ids of the image catalog at /v1/models/image, in this order.
  std::vector<std::string> image_models = {"ag/gemini-3.1-flash-image", "cx/gpt-5.5-image"};
  // The assistant's whole reply on every road.
  std::string reply = "Hello from the trial relay.";
};

// Answers GET /v1/models and /v1/models/image, POST /v1/messages (also
// /v1/messages/count_tokens), /v1/responses and /v1/chat/completions on `service`, streamed
// when the request asks for it and as one JSON document otherwise, and POST
// /v1/images/generations with `trial_image_png`.
void add_model_answers(FakeService& service, const ModelAnswerOptions& options = {});

// The answers alone, for tests that check their shapes.
ScriptedAnswer model_catalog_answer(const ModelAnswerOptions& options);
ScriptedAnswer messages_answer(const LoggedRequest& request, const ModelAnswerOptions& options);
ScriptedAnswer responses_answer(const LoggedRequest& request, const ModelAnswerOptions& options);
ScriptedAnswer chat_completions_answer(const LoggedRequest& request, const ModelAnswerOptions& options);
ScriptedAnswer image_catalog_answer(const ModelAnswerOptions& options);
// The image itself when the target asks for `response_format=binary`, otherwise
// {"created":0,"data":[{"b64_json":...}]}; 400 when the body is not a JSON object with a
// text `model` and `prompt`.
ScriptedAnswer image_generation_answer(const LoggedRequest& request);

// A 48 by 48 pixel PNG (an orange disc on a light ground), complete and decodable.
std::string trial_image_png();

}  // namespace lorq::testsupport
