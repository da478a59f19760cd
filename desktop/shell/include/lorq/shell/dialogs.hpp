#pragma once
// The system's open and save file dialogs, and the user's known folders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lorq::shell {

enum class FileDialogKind : std::uint8_t { kOpen, kSave };

struct FileFilter {
  std::string name;                   // "PNG image"
  std::vector<std::string> patterns;  // "*.png"
};

struct FileDialogOptions {
  FileDialogKind kind = FileDialogKind::kOpen;
  std::string title;
  // The folder the dialog starts in, and for a save dialog the suggested file name.
  std::optional<std::filesystem::path> directory;
  std::string file_name;
  std::vector<FileFilter> filters;
  // The accepting and the cancelling button's labels (with GTK's "_" mnemonic); empty: the
  // toolkit's own, in the process's locale.
  std::string accept_label;
  std::string cancel_label;
  // The language of the toolkit's own texts in the dialog ("Name:", the places beside the
  // files), as a gettext language list such as "zh_CN" or "en"; empty: the process's locale.
  // A desktop portal's dialog shows its own process's language instead.
  std::string language;
};

// The chosen path; nullopt when the user cancelled; an error (the shell's text) when no
// dialog could be shown or its answer is no local file.
using FileDialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;

// Called once on the main thread with the dialog's answer.
using FileDialogCallback = std::function<void(FileDialogAnswer answer)>;

// A notice with one button that closes it.
struct MessageDialogOptions {
  std::string title;
  std::string text;
  // A second paragraph under the text; empty for none.
  std::string detail;
  // The button's label (with GTK's "_" mnemonic); empty: "_Close".
  std::string close_label;
};

enum class KnownFolder : std::uint8_t {
  kHome,
  kDesktop,
  kDocuments,
  kDownloads,
  kPictures,
  kConfig,  // $XDG_CONFIG_HOME, else ~/.config
  kData,    // $XDG_DATA_HOME, else ~/.local/share
  kCache,   // $XDG_CACHE_HOME, else ~/.cache
};

// The folder as the user's settings name it; nullopt when the system names none.
[[nodiscard]] std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace lorq::shell
