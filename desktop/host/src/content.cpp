/*
 * Turns the generated context into what the shell needs to open its window and fill it. The
 * context comes first: `shell_config` copies the window's settings out of it, and
 * `EmbeddedAppContent` shares it, unchanged, to answer page requests. `WorkbenchImageAssets`
 * instead asks for the desktop's state at each request. Both handlers answer their responder once
 * on every path. A failure while preparing the context or the window ends the process through
 * `fatal`; a failed lookup only becomes a response status.
 */
#include <lorq/host/content.hpp>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <utility>

#include <lorq/host/program.hpp>
#include <lorq/webassets/embedded_assets.hpp>
#include <lorq/workbench/scheme.hpp>

namespace lorq::host {

namespace {

// The process ends with this code when the application cannot be built.
constexpr int kFatalExitCode = 101;

}  // namespace

// `_Exit` runs no destructors or exit handlers and need not flush streams, hence the explicit
// flush.
void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

// `job` lives on this stack and the thread writes into it, so the join must come before any read
// or return.
std::shared_ptr<const webassets::GeneratedContext> load_generated_context() {
  struct Job {
    std::optional<std::expected<webassets::GeneratedContext, webassets::ContextError>> context;
    bool panicked = false;
  } job;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_t thread{};
  bool created = pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024) == 0 &&
                 pthread_create(
                     &thread, &attributes,
                     +[](void* data) -> void* {
                       auto* running = static_cast<Job*>(data);
                       // An exception leaving a thread's start function would terminate the
                       // process without the message below, so it is carried over as a flag.
                       try {
                         running->context = webassets::build_generated_context(webassets::embedded_asset_table());
                       } catch (...) {
                         running->panicked = true;
                       }
                       return nullptr;
                     },
                     &job) == 0;
  // A started thread no longer needs its attributes, so they are released on success and failure
  // alike.
  pthread_attr_destroy(&attributes);
  if (!created) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // Checked before the dereference below: an empty optional means nothing was built, while a
  // filled one may still hold an error.
  if (job.panicked || !job.context) fatal("the generated application context panicked during creation");
  if (!job.context->has_value()) fatal("error while building the application context: " + job.context->error().message);
  return std::make_shared<const webassets::GeneratedContext>(std::move(**job.context));
}

// "settings.html" becomes "/settings.html"; "/settings.html" stays as it is.
std::string window_path(std::string_view url) {
  if (url.empty() || url == "index.html") return "/";
  return url.front() == '/' ? std::string(url) : "/" + std::string(url);
}

shell::AppConfig shell_config(const webassets::GeneratedContext& context) {
  shell::AppConfig config;
  config.identifier = context.config.identifier;
  config.product_name = context.config.product_name.value_or(std::string(webassets::kProductName));
  const webassets::WindowSettings* main = webassets::main_window(context.config);
  if (main == nullptr) fatal("the built-in configuration has no window \"main\"");
  config.window.label = main->label;
  config.window.title = main->title;
  config.window.width = main->width;
  config.window.height = main->height;
  // A minimum that is not configured becomes 0.
  config.window.min_width = main->min_width.value_or(0);
  config.window.min_height = main->min_height.value_or(0);
  config.window.path = window_path(main->url);
  return config;
}

EmbeddedAppContent::EmbeddedAppContent(std::shared_ptr<const webassets::GeneratedContext> context)
    : context_(std::move(context)) {}

void EmbeddedAppContent::handle(const shell::SchemeRequest& request, shell::SchemeResponder responder) {
  // A path without an asset is answered with 500, not 404.
  auto asset = webassets::find_asset(*context_, request.path);
  if (!asset) {
    responder.respond(shell::text_response(500, "failed to load asset " + request.path));
    return;
  }
  shell::SchemeResponse response;
  response.status = 200;
  response.content_type = std::move(asset->content_type);
  response.body = std::move(asset->body);
  if (asset->content_security_policy) {
    response.headers.emplace_back("Content-Security-Policy", std::move(*asset->content_security_policy));
  }
  responder.respond(std::move(response));
}

WorkbenchImageAssets::WorkbenchImageAssets(StateSource state) : state_(std::move(state)) {}

void WorkbenchImageAssets::handle(const shell::SchemeRequest& request, shell::SchemeResponder responder) {
  // The local copy keeps the state alive while its workbench is used through a bare pointer, which
  // is null before there is a state.
  auto state = state_();
  auto answer = workbench::serve_image_asset(state ? state->workbench.get() : nullptr, request.uri);
  shell::SchemeResponse response;
  response.status = answer.status;
  for (auto& [name, value] : answer.headers) {
    // The shell's response has a field of its own for the content type, so it is kept out of the
    // header list.
    if (name == "Content-Type") {
      response.content_type = value;
    } else {
      response.headers.emplace_back(name, value);
    }
  }
  response.body = std::move(answer.body);
  responder.respond(std::move(response));
}

}  // namespace lorq::host
