#pragma once
// The tray icon on libayatana-appindicator3 (StatusNotifierItem) where a StatusNotifier
// host runs, else a GtkStatusIcon (XEmbed) of our own.

#include <expected>
#include <memory>

#include <lorq/shell/tray.hpp>

namespace lorq::shell::detail {

// Main thread only. The icon disappears when the last reference is gone.
[[nodiscard]] std::expected<std::shared_ptr<TrayIcon>, TrayError> create_app_indicator_tray(TraySpec spec);

// Removes the icon files and folders of every tray this process made; the shell calls it as
// it ends, whether or not the trays themselves are gone by then.
void remove_tray_icon_files();

// An error unless the image is width x height x 4 bytes and not empty.
[[nodiscard]] std::expected<void, TrayError> check_image(const RgbaImage& image);

}  // namespace lorq::shell::detail
