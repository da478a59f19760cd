#pragma once
// The notification-area icon with its menu.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lorq::shell {

// Rows from the top, 4 bytes a pixel: red, green, blue, alpha.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayMenuEntry {
  bool separator = false;
  std::string id;  // unique among the items; empty for a separator
  std::string text;
  bool enabled = true;
};

enum class TrayButton : std::uint8_t { kLeft, kMiddle, kRight };
enum class TrayButtonState : std::uint8_t { kDown, kUp };

struct TrayPointerEvent {
  TrayButton button = TrayButton::kLeft;
  TrayButtonState state = TrayButtonState::kUp;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  RgbaImage icon;
  std::vector<TrayMenuEntry> menu;
  // Both run on the main thread.
  std::function<void(std::string_view item_id)> on_menu_item;
  std::function<void(const TrayPointerEvent& event)> on_pointer;
};

struct TrayError {
  std::string message;
};

// Every method may be called from any thread; the change reaches the icon on the main thread.
// A method fails at once for an item id the menu does not have or an image of the wrong size.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, TrayError> set_tooltip(std::string text) = 0;
  virtual std::expected<void, TrayError> set_icon(RgbaImage image) = 0;
  virtual std::expected<void, TrayError> set_item_text(std::string_view item_id, std::string text) = 0;
  virtual std::expected<void, TrayError> set_item_enabled(std::string_view item_id, bool enabled) = 0;
};

}  // namespace lorq::shell
