#pragma once
// Custom URI schemes: the application's own origin and the schemes the desktop registers
// (such as "image-asset"). Requests arrive on the main thread; the answer may come later
// from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorq::shell {

// The page's own origin. Documents, scripts and styles of the window come from here.
inline constexpr std::string_view kAppScheme = "lorq";
inline constexpr std::string_view kAppOrigin = "lorq://localhost";
// Pictures the workbench serves to the page: "image-asset://localhost/<path>".
inline constexpr std::string_view kImageAssetScheme = "image-asset";

struct SchemeRequest {
  std::string method;  // "GET" and so on
  std::string uri;     // the whole address
  // The path of the address, still percent-encoded, without query or fragment; "/" at least.
  std::string path;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // bytes
};

// Answers one request exactly once, from any thread. A responder dropped without an answer
// answers 500, so the page never waits for ever. Move-only.
class SchemeResponder {
 public:
  using Deliver = std::function<void(SchemeResponse response)>;

  SchemeResponder() = default;
  explicit SchemeResponder(Deliver deliver) : deliver_(std::move(deliver)) {}
  SchemeResponder(SchemeResponder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  SchemeResponder& operator=(SchemeResponder&& other) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();

  void respond(SchemeResponse response);
  [[nodiscard]] bool pending() const { return static_cast<bool>(deliver_); }

 private:
  Deliver deliver_;
};

class SchemeHandler {
 public:
  virtual ~SchemeHandler() = default;
  // Runs on the main thread; must not block it for long.
  virtual void handle(const SchemeRequest& request, SchemeResponder responder) = 0;
};

// A response with a plain-text body, for errors: "text/plain; charset=utf-8".
[[nodiscard]] SchemeResponse text_response(int status, std::string body);

}  // namespace lorq::shell
