#include "tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "main_thread.hpp"

namespace lorq::shell::detail {

namespace {

// The GTK side of the icon; touched on the main thread only.
class TrayCore {
 public:
  TrayCore() = default;
  TrayCore(const TrayCore&) = delete;
  TrayCore& operator=(const TrayCore&) = delete;

  ~TrayCore() {
    for (auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) g_object_unref(menu_);
    if (!current_icon_.empty()) ::unlink(current_icon_.c_str());
    if (!icon_dir_.empty()) ::rmdir(icon_dir_.c_str());
  }

  std::expected<void, TrayError> create(TraySpec& spec) {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("lorq-tray-XXXXXX", &error);
    if (dir == nullptr) {
      std::string message = error != nullptr ? error->message : "cannot create the icon folder";
      g_clear_error(&error);
      return std::unexpected(TrayError{message});
    }
    icon_dir_ = dir;
    g_free(dir);

    on_menu_item_ = std::move(spec.on_menu_item);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& entry : spec.menu) {
      GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
      if (!entry.separator) {
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        items_.emplace(entry.id, item);
        g_object_set_data_full(G_OBJECT(item), "lorq-item-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                           auto* self = static_cast<TrayCore*>(data);
                           const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "lorq-item-id"));
                           if (self->on_menu_item_ && id != nullptr) self->on_menu_item_(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);

    auto icon = write_icon(spec.icon);
    if (!icon) return std::unexpected(icon.error());
    indicator_ = app_indicator_new_with_path(spec.id.c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    if (indicator_ == nullptr) return std::unexpected(TrayError{"cannot create the tray icon"});
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  void set_tooltip(const std::string& text) { app_indicator_set_title(indicator_, text.c_str()); }

  void set_icon(const RgbaImage& image) {
    std::string previous = current_icon_;
    auto name = write_icon(image);
    if (!name) return;
    app_indicator_set_icon_full(indicator_, name->c_str(), nullptr);
    if (!previous.empty()) ::unlink(previous.c_str());
  }

  void set_item_text(const std::string& id, const std::string& text) {
    if (auto it = items_.find(id); it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  }

  void set_item_enabled(const std::string& id, bool enabled) {
    if (auto it = items_.find(id); it != items_.end()) gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
  }

 private:
  // The indicator takes icons by name from a folder; every image gets a new name, so the
  // panel does not keep showing a cached one.
  std::expected<std::string, TrayError> write_icon(const RgbaImage& image) {
    std::string name = "icon-" + std::to_string(++icon_serial_);
    std::string path = icon_dir_ + "/" + name + ".png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string message = error != nullptr ? error->message : "cannot write the tray icon";
      g_clear_error(&error);
      return std::unexpected(TrayError{message});
    }
    current_icon_ = path;
    return name;
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::function<void(std::string_view)> on_menu_item_;
  std::string icon_dir_;
  std::string current_icon_;
  unsigned icon_serial_ = 0;
};

class AppIndicatorTray final : public TrayIcon {
 public:
  AppIndicatorTray(std::shared_ptr<TrayCore> core, std::set<std::string, std::less<>> ids)
      : core_(std::move(core)), ids_(std::move(ids)) {}

  // The GTK objects go on the main thread.
  ~AppIndicatorTray() override { post_to_main([core = std::move(core_)] {}); }

  std::expected<void, TrayError> set_tooltip(std::string text) override {
    post_to_main([core = core_, text = std::move(text)] { core->set_tooltip(text); });
    return {};
  }

  std::expected<void, TrayError> set_icon(RgbaImage image) override {
    if (auto checked = check_image(image); !checked) return checked;
    post_to_main([core = core_, image = std::move(image)] { core->set_icon(image); });
    return {};
  }

  std::expected<void, TrayError> set_item_text(std::string_view item_id, std::string text) override {
    if (!ids_.contains(item_id)) return unknown(item_id);
    post_to_main([core = core_, id = std::string(item_id), text = std::move(text)] { core->set_item_text(id, text); });
    return {};
  }

  std::expected<void, TrayError> set_item_enabled(std::string_view item_id, bool enabled) override {
    if (!ids_.contains(item_id)) return unknown(item_id);
    post_to_main([core = core_, id = std::string(item_id), enabled] { core->set_item_enabled(id, enabled); });
    return {};
  }

 private:
  static std::unexpected<TrayError> unknown(std::string_view id) {
    return std::unexpected(TrayError{"the tray menu has no item " + std::string(id)});
  }

  std::shared_ptr<TrayCore> core_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace

std::expected<void, TrayError> check_image(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(TrayError{"the tray icon must hold width x height x 4 bytes"});
  }
  return {};
}

std::expected<std::shared_ptr<TrayIcon>, TrayError> create_app_indicator_tray(TraySpec spec) {
  if (spec.id.empty()) return std::unexpected(TrayError{"the tray icon needs an id"});
  if (auto checked = check_image(spec.icon); !checked) return std::unexpected(checked.error());
  std::set<std::string, std::less<>> ids;
  for (const auto& entry : spec.menu) {
    if (entry.separator) continue;
    if (entry.id.empty() || !ids.insert(entry.id).second) {
      return std::unexpected(TrayError{"tray menu item ids must be unique and not empty"});
    }
  }
  auto core = std::make_shared<TrayCore>();
  if (auto created = core->create(spec); !created) return std::unexpected(created.error());
  return std::make_shared<AppIndicatorTray>(std::move(core), std::move(ids));
}

}  // namespace lorq::shell::detail
