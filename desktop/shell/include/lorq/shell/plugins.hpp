#pragma once
// The facilities registered with the application when it is built, in their order: the
// opener, the updater, start at login and single-instance activation. The shell implements
// the opener and single-instance activation; the desktop supplies the updater and start at
// login through the interfaces below.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorq::shell {

class AppHandle;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The facility's identifier: "opener", "updater", "autostart", "single-instance".
  [[nodiscard]] virtual std::string_view name() const = 0;
};

inline constexpr std::string_view kOpenerPlugin = "opener";
inline constexpr std::string_view kUpdaterPlugin = "updater";
inline constexpr std::string_view kAutostartPlugin = "autostart";
inline constexpr std::string_view kSingleInstancePlugin = "single-instance";

// Opens addresses and folders with the user's default handlers; never through a shell.
// Safe to call from any thread.
class Opener : public Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return kOpenerPlugin; }
  // An absolute URI such as "https://..." or "mailto:...". The error is the system's text.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // A folder (or file), shown by the file manager.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // When true, the window's link clicks that ask for a new window (a target of "_blank", or
  // Ctrl or Shift held) to an "http:", "https:", "mailto:" or "tel:" address are opened here
  // instead of in the web view.
  [[nodiscard]] virtual bool opens_links() const = 0;
};

// The system opener (GIO's default handlers). `open_links` enables the link handling above.
[[nodiscard]] std::shared_ptr<Opener> make_system_opener(bool open_links);

struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  // The manifest's "pub_date" as it stands.
  std::optional<std::string> pub_date;
  // This platform's package and its detached signature (base64 of the Ed25519 signature).
  std::string url;
  std::string signature;
};

enum class UpdaterErrorKind : std::uint8_t {
  kNotConfigured,  // the build carries no usable endpoint or key
  kCheck,          // the release host could not be asked or answered nonsense
  kDownload,       // the package could not be fetched
  kSignature,      // the package's signature does not verify or cannot be decoded
};

struct UpdaterError {
  UpdaterErrorKind kind = UpdaterErrorKind::kCheck;
  std::string message;
};

// Called with the running version and the manifest's release; only an accepted release is
// offered.
using ReleaseFilter = std::function<bool(std::string_view running, const UpdateRelease& release)>;
// Called for every received piece of the package: its length and the declared total, if any.
using DownloadProgress = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// The release host of the build and its signed packages. Called from worker threads; each
// call blocks until it has its answer or its time-out has passed.
class Updater : public Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return kUpdaterPlugin; }
  // kNotConfigured unless the build's endpoint and key are usable.
  virtual std::expected<void, UpdaterError> configured() = 0;
  virtual std::expected<std::optional<UpdateRelease>, UpdaterError> check(std::chrono::seconds timeout,
                                                                          const ReleaseFilter& filter) = 0;
  // The whole package, its signature verified against the build's key.
  virtual std::expected<std::vector<std::uint8_t>, UpdaterError> download(const UpdateRelease& release,
                                                                          std::chrono::seconds timeout,
                                                                          const DownloadProgress& progress) = 0;
};

struct HttpsUpdaterSettings {
  // The manifest's https address, and base64 of the 32-byte Ed25519 public key.
  std::string endpoint;
  std::string public_key;
  std::string running_version;
  // The manifest's platform entry this build installs.
  std::string platform = "linux-x86_64";
  // Trust for the release host in place of the system's (PEM); tests only.
  std::optional<std::string> ca_pem;
  std::size_t manifest_limit = 64 * 1024;
  std::uint64_t package_limit = 512ull * 1024 * 1024;
};

// The manifest and the package over HTTPS (libcurl): https only, redirects followed only
// within the same host and port, answers above the limits refused, the package verified
// with Ed25519 (OpenSSL) before it is handed out.
[[nodiscard]] std::shared_ptr<Updater> make_https_updater(HttpsUpdaterSettings settings);

// Start at login for the current user: the program itself, without arguments. Implemented by
// the desktop. Error texts are the facility's own.
class Autostart : public Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return kAutostartPlugin; }
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// Start at login through an XDG autostart entry "<entry_id>.desktop" in the "autostart"
// folder of `config_root` (the user's configuration folder, $XDG_CONFIG_HOME or
// ~/.config, when not given). The entry starts `program` without arguments; `name` is its
// display name. Registered means: the entry exists as a regular file.
[[nodiscard]] std::shared_ptr<Autostart> make_xdg_autostart(std::string entry_id, std::string name,
                                                            std::filesystem::path program,
                                                            std::optional<std::filesystem::path> config_root = {});

// The desktop entry text that starts `program` without arguments; nullopt when the path
// cannot be written in an Exec line (not absolute, control characters).
[[nodiscard]] std::optional<std::string> autostart_entry_text(std::string_view name,
                                                              const std::filesystem::path& program);

// Called on the main thread of the running instance when the program is started again; the
// second process has already been told to end. `args` are its arguments without the program
// path, `cwd` its working directory.
using SecondInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

// One running instance per user: a lock beside a Unix socket in $XDG_RUNTIME_DIR (else the
// data folder). A second start hands its arguments to the first one and ends with code 0.
[[nodiscard]] std::shared_ptr<Plugin> make_single_instance(SecondInstanceCallback on_second_instance);

}  // namespace lorq::shell
