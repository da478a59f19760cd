// The system opener: GIO's default handler for an address, never a shell command line.

#include <gio/gio.h>

#include <memory>

#include <lorq/platform/library_environment.hpp>
#include <lorq/shell/plugins.hpp>

namespace lorq::shell {

namespace {

std::expected<void, std::string> launch(const char* uri) {
  // The handler (a browser, a file manager) is not ours: it gets none of the settings this
  // program made for its engine and toolkit.
  std::unique_ptr<GAppLaunchContext, decltype(&g_object_unref)> context(g_app_launch_context_new(), &g_object_unref);
  for (const auto& name : platform::library_variable_names())
    g_app_launch_context_unsetenv(context.get(), name.c_str());
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, context.get(), &error)) return {};
  std::string message = error != nullptr && error->message != nullptr ? error->message : "cannot open the address";
  g_clear_error(&error);
  return std::unexpected(std::move(message));
}

class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(bool open_links) : open_links_(open_links) {}

  std::expected<void, std::string> open_url(std::string_view url) override {
    std::string text(url);
    if (text.find('\0') != std::string::npos || !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      return std::unexpected("not an absolute address");
    }
    return launch(text.c_str());
  }

  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    if (!path.is_absolute()) return std::unexpected("not an absolute path");
    GError* error = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, &error), &g_free);
    if (!uri) {
      g_clear_error(&error);
      return std::unexpected("not a valid path");
    }
    return launch(uri.get());
  }

  [[nodiscard]] bool opens_links() const override { return open_links_; }

 private:
  bool open_links_;
};

}  // namespace

std::shared_ptr<Opener> make_system_opener(bool open_links) { return std::make_shared<SystemOpener>(open_links); }

}  // namespace lorq::shell
