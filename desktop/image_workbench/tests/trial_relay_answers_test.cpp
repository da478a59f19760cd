// The trial relay stands behind the router when the trial program's Chat images section
// sends a message: its catalogs and image answers must be what the workbench reads.

#include <gtest/gtest.h>

#include <algorithm>

#include <lorq/contract/codec.hpp>
#include <lorq/test_support/model_answers.hpp>
#include <lorq/test_support/trial_services.hpp>
#include <lorq/workbench/router_calls.hpp>
#include <lorq/workbench/service.hpp>

namespace lorq::workbench {
namespace {

namespace ts = lorq::testsupport;

// Carries the relay's answer over to the type the workbench's readers take: status, body and
// content type. Other headers are dropped, and without a Content-Type the field keeps its initial
// value.
RouterResponse as_router_response(const ts::ScriptedAnswer& answer) {
  RouterResponse response;
  response.status = answer.status;
  response.body = answer.body;
  for (const auto& [name, value] : answer.headers) {
    // The channel keeps it lower-cased; the relay writes it so.
    if (name == "Content-Type") response.content_type = value;
  }
  return response;
}

// A new conversation of the trial program gets the defaults, so it opens ready to send
// rather than with a model "not in the current catalog".
TEST(TrialRelayAnswers, CatalogsHoldTheWorkbenchDefaultModels) {
  // Uses the models that the trial services have by default, so a change to either those or the
  // workbench's defaults shows up here.
  const ts::ModelAnswerOptions options = ts::TrialServicesOptions{}.models;
  auto chat = read_model_list(ts::model_catalog_answer(options).body);
  // Has to stop the test on failure, because the next line reads through `chat`.
  ASSERT_TRUE(chat.has_value());
  EXPECT_NE(std::find(chat->begin(), chat->end(), std::string(kDefaultChatModel)), chat->end());
  auto images = read_model_list(ts::image_catalog_answer(options).body);
  ASSERT_TRUE(images.has_value());
  EXPECT_NE(std::find(images->begin(), images->end(), std::string(kDefaultImageModel)), images->end());
}

TEST(TrialRelayAnswers, TheWorkbenchImageRequestGetsACheckedPng) {
  // The body comes from the workbench's own builder, so the relay is tested with the request the
  // workbench would send and not with a copy written by hand.
  const std::string body = build_image_request(kDefaultImageModel, "an orange disc", "1024x1024", std::nullopt);
  struct Case {
    std::string target;
    std::string content_type;
  };
  // The workbench asks for the bytes themselves; other clients get the JSON form.
  const std::vector<Case> cases = {
      {"/v1/images/generations?response_format=binary", "image/png"},
      {"/v1/images/generations?n=1&response_format=binary", "image/png"},
      {"/v1/images/generations", "application/json"},
      {"/v1/images/generations?response_format=b64_json", "application/json"},
  };
  // Both forms must end in the same bytes: the binary answer as it is, the JSON one after base64
  // decoding. The target with "n=1" first checks that response_format is found anywhere in the
  // query.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = as_router_response(ts::image_generation_answer({"POST", c.target, {}, body, std::nullopt}));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, c.content_type);
    auto bytes = read_image_answer(answer);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, ts::trial_image_png());
    auto image = validate_workbench_image(*bytes);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->format, ImageFormat::kPng);
    // The relay answers with its fixed 48 by 48 picture although the request asks for 1024x1024.
    EXPECT_EQ(image->width, 48U);
    EXPECT_EQ(image->height, 48U);
  }
}

TEST(TrialRelayAnswers, AnImageRequestWithoutModelOrPromptIsRefused) {
  // In order: no prompt, no model, a prompt that is a number, JSON that is no object, and text
  // that is no JSON.
  for (const std::string body : {R"({"model":"m","n":1,"size":"1024x1024"})", R"({"n":1,"prompt":"p"})",
                                 R"({"model":"m","prompt":7})", "[]", "not json"}) {
    SCOPED_TRACE(body);
    const auto answer =
        ts::image_generation_answer({"POST", "/v1/images/generations?response_format=binary", {}, body, std::nullopt});
    EXPECT_EQ(answer.status, 400);
    // The refusal must also fail in the workbench's reader, so an error body is never taken for
    // picture bytes even though the request asked for the binary form.
    EXPECT_FALSE(read_image_answer(as_router_response(answer)).has_value());
  }
}

TEST(ImageAnswer, TheJsonFormHoldsExactlyOneB64JsonPicture) {
  const std::string png = ts::trial_image_png();
  const std::string b64 = contract::base64_encode(contract::as_bytes(png));
  std::string escaped;  // "/" may be written "\/"
  for (char c : b64) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  // Without a "/" in the base64 text the escaped case would repeat the plain one and prove
  // nothing.
  ASSERT_NE(escaped, b64);
  struct Case {
    std::string body;
    bool read;
  };
  // The accepted bodies may have further members. The refused ones break one rule each: exactly
  // one entry, `data` as an array, a base64 string, no repeated member, an object at the top and
  // nothing after it. "Zh==" fails because the last digit leaves a bit set beyond the single byte
  // it encodes; "Zg==" is the proper spelling.
  const std::vector<Case> cases = {
      {R"({"created":1,"data":[{"b64_json":")" + b64 + R"("}]})", true},
      {R"({"data":[{"revised_prompt":"p","b64_json":")" + escaped + R"("}]})", true},
      {R"({"data":[]})", false},
      {R"({"data":[{"b64_json":")" + b64 + R"("},{"b64_json":")" + b64 + R"("}]})", false},
      {R"({"data":{"b64_json":")" + b64 + R"("}})", false},
      {R"({"data":[{"b64_json":7}]})", false},
      {R"({"data":[{"b64_json":"Zh=="}]})", false},
      {R"({"data":[{"url":"https://example.invalid/p.png"}]})", false},
      {R"({"data":[{"b64_json":")" + b64 + R"("}],"data":[]})", false},
      {R"({"data":[{"b64_json":")" + b64 + R"(","b64_json":"Zg=="}]})", false},
      {R"([{"b64_json":")" + b64 + R"("}])", false},
      {R"({"data":[{"b64_json":")" + b64 + R"("}]} x)", false},
  };
  for (const auto& c : cases) {
    // Shortens the trace, since a body can hold the whole picture in base64.
    SCOPED_TRACE(c.body.substr(0, 60));
    RouterResponse response;
    response.status = 200;
    response.content_type = "application/json";
    response.body = c.body;
    auto bytes = read_image_answer(std::move(response));
    // Stops the test on a mismatch, so `bytes` is only read below when it holds a value.
    ASSERT_EQ(bytes.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(*bytes, png);
    }
  }
  // No status is set here, so the reader has to accept the one a new RouterResponse starts with.
  RouterResponse binary;
  binary.content_type = "image/png";
  binary.body = png;
  EXPECT_EQ(read_image_answer(binary).value(), png);
  // A body that is neither JSON nor a picture is refused and not handed on as image bytes.
  binary.content_type = "text/plain";
  binary.body = "not a picture";
  EXPECT_FALSE(read_image_answer(binary).has_value());
}

}  // namespace
}  // namespace lorq::workbench
