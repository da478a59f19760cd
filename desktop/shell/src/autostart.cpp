/*
 * Turns starting at login on and off by writing or deleting one desktop entry under the
 * "autostart" folder of a configuration root. The file itself is the only record of the setting:
 * each operation works out its path again and asks the file system, so a change made outside the
 * program shows at the next query. Failures come back as text in the expected's error.
 */
#include <cerrno>

#include <lorq/platform/file_ops.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/shell/dialogs.hpp>
#include <lorq/shell/plugins.hpp>

namespace lorq::shell {

namespace {

// An Exec argument: quoted, with the four reserved characters escaped, then the value
// escaped as a desktop-entry string (each backslash doubled) and '%' doubled for the
// field codes.
std::string exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // This pass must come second, because it also doubles the backslashes added above: `$` became
  // `\$` and leaves as `\\$`, while one backslash in the path leaves as four.
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string entry_id, std::string name, std::filesystem::path program,
               std::optional<std::filesystem::path> config_root)
      : entry_id_(std::move(entry_id)),
        name_(std::move(name)),
        program_(std::move(program)),
        config_root_(std::move(config_root)) {}

  std::expected<bool, std::string> is_enabled() override {
    auto entry = entry_path();
    if (!entry) return std::unexpected(entry.error());
    // lstat does not follow links, so a symbolic link at this path is seen as a link and counts as
    // not enabled.
    auto stat = platform::system_file_ops().lstat(*entry);
    if (!stat) {
      // A missing entry is the ordinary "off" answer; any other failure is reported, since the
      // state is then unknown.
      if (stat.error().is_not_found()) return false;
      return std::unexpected("cannot read the autostart entry: " + stat.error().describe());
    }
    return stat->type == platform::FileType::kRegular;
  }

  std::expected<void, std::string> enable() override {
    auto entry = entry_path();
    if (!entry) return std::unexpected(entry.error());
    // Made before the disk is touched, so a refused name or path leaves no new folder behind.
    auto text = autostart_entry_text(name_, program_);
    if (!text) return std::unexpected(std::string("the program's path cannot be written in an autostart entry"));
    std::error_code error;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(entry->parent_path(), error);
    if (error) return std::unexpected("cannot create the autostart folder: " + error.message());
    // Replaced whole, so a session that starts meanwhile never reads half an entry.
    auto written = platform::write_private_file(*entry, *text, {.temp_prefix = ".autostart-entry-"});
    if (!written) return std::unexpected("cannot write the autostart entry: " + written.error().io.describe());
    return {};
  }

  std::expected<void, std::string> disable() override {
    auto entry = entry_path();
    if (!entry) return std::unexpected(entry.error());
    auto removed = platform::system_file_ops().unlink(*entry);
    // An entry that is already gone counts as success, so disabling twice is harmless.
    if (!removed && !removed.error().is_not_found()) {
      return std::unexpected("cannot remove the autostart entry: " + removed.error().describe());
    }
    return {};
  }

 private:
  std::expected<std::filesystem::path, std::string> entry_path() const {
    // A root given at construction wins over the user's own configuration folder, which is looked
    // up only without one.
    std::optional<std::filesystem::path> root = config_root_ ? config_root_ : known_folder(KnownFolder::kConfig);
    if (!root) return std::unexpected(std::string("the user's configuration folder is unknown"));
    return *root / "autostart" / (entry_id_ + ".desktop");
  }

  std::string entry_id_;
  std::string name_;
  std::filesystem::path program_;
  std::optional<std::filesystem::path> config_root_;
};

}  // namespace

std::optional<std::string> autostart_entry_text(std::string_view name, const std::filesystem::path& program) {
  const std::string path = program.string();
  if (!program.is_absolute()) return std::nullopt;
  // A line break in the path or name would end its line and let the remainder be read as another
  // key. The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and
  // fall below 0x20.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         std::string(name) +
         "\n"
         "Exec=" +
         exec_argument(path) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::shared_ptr<Autostart> make_xdg_autostart(std::string entry_id, std::string name, std::filesystem::path program,
                                              std::optional<std::filesystem::path> config_root) {
  return std::make_shared<XdgAutostart>(std::move(entry_id), std::move(name), std::move(program),
                                        std::move(config_root));
}

}  // namespace lorq::shell
