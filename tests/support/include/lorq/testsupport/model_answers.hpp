#pragma once
// Canned model answers for a fake relay: the model catalog and one short reply on each of
// the three ways the Agents talk to a model. Claude Code sends Anthropic-style messages,
// Codex sends OpenAI responses, opencode sends OpenAI chat completions; each asks for a
// stream, so every reply is an event stream that ends the way the real services end it.

#include <string>
#include <vector>

#include <lorq/testsupport/fake_service.hpp>

namespace lorq::testsupport {

struct ModelAnswerOptions {
  // Ids of the catalog at /v1/models, in this order.
  std::vector<std::string> models = {"claude-sonnet-4-5", "claude-haiku-4-5", "gpt-5-codex", "gpt-5"};
  // The assistant's whole reply on every road.
  std::string reply = "Hello from the trial relay.";
};

// Answers GET /v1/models and POST /v1/messages (also /v1/messages/count_tokens),
// /v1/responses and /v1/chat/completions on `service`, streamed when the request asks for
// it and as one JSON document otherwise.
void add_model_answers(FakeService& service, const ModelAnswerOptions& options = {});

// The answers alone, for tests that check their shapes.
ScriptedAnswer model_catalog_answer(const ModelAnswerOptions& options);
ScriptedAnswer messages_answer(const LoggedRequest& request, const ModelAnswerOptions& options);
ScriptedAnswer responses_answer(const LoggedRequest& request, const ModelAnswerOptions& options);
ScriptedAnswer chat_completions_answer(const LoggedRequest& request, const ModelAnswerOptions& options);

}  // namespace lorq::testsupport
