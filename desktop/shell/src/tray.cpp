/*
 * Shows a tray icon with a menu, through the app indicator library or as a GtkStatusIcon, and
 * changes it later by tasks posted to the main thread. create_app_indicator_tray checks the spec,
 * builds a TrayCore and wraps it in an AppIndicatorTray, whose setters post their work together
 * with a shared reference to the core. An indicator reads its images as PNG files from a folder on
 * disk; the core's destructor or remove_tray_icon_files deletes that folder, whichever runs first.
 */
#include "tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "main_thread.hpp"
#include "test_probe.hpp"
#include "tray_folder.hpp"

namespace lorq::shell::detail {

namespace {

// True when a StatusNotifier host can show an indicator. Without one the library falls
// back to an XEmbed icon of its own, whose updates race its set-up and crash it (Debian's
// 0.5.90); there the icon is a GtkStatusIcon of ours instead.
bool status_notifier_watcher_present() {
  // Asks the bus whether the watcher's name has an owner, which does not start one. No session
  // bus, an error or no answer within 1000 ms all count as absent.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned == TRUE;
}

// The icon folders this process made. The tray's GTK objects may outlive the main loop (their
// release is posted to it), so the folders are removed by name when the shell ends.
std::mutex icon_folders_mutex;
std::set<std::string> icon_folders;

// The name is recorded as soon as the folder exists, so remove_tray_icon_files can find it even if
// the TrayCore is never destroyed.
std::expected<std::string, TrayError> make_icon_folder() {
  auto folder = make_tray_folder(g_get_user_runtime_dir(), ::getpid());
  if (!folder) return std::unexpected(TrayError{folder.error()});
  std::lock_guard lock(icon_folders_mutex);
  icon_folders.insert(*folder);
  return *folder;
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  // g_bytes_new copies the pixels, so the pixbuf may outlive `image`. Rows are packed: an image 22
  // pixels wide has a stride of 88 bytes. The caller owns the returned reference.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// The GTK side of the icon; touched on the main thread only.
class TrayCore {
 public:
  TrayCore() = default;
  // Signal handlers and the probe's callback keep the raw address of this object, so it must
  // neither be copied nor move.
  TrayCore(const TrayCore&) = delete;
  TrayCore& operator=(const TrayCore&) = delete;

  ~TrayCore() {
    // Runs first, while the menu handler still exists: the probe holds a callback into this object
    // and has to let go of it before anything is torn down.
    if (tray_gone_) tray_gone_();
    // Others may still hold references to the menu, so its items can outlive this object; without
    // the disconnect a later click would reach a dead `self`.
    for (auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (status_icon_ != nullptr) {
      g_signal_handlers_disconnect_by_data(status_icon_, this);
      g_object_unref(status_icon_);
    }
    if (menu_ != nullptr) g_object_unref(menu_);
    if (!icon_dir_.empty()) {
      // If remove_tray_icon_files came first, the folder is gone and its name is erased already,
      // and both steps do nothing.
      remove_tray_folder(icon_dir_);
      std::lock_guard lock(icon_folders_mutex);
      icon_folders.erase(icon_dir_);
    }
  }

  std::expected<void, TrayError> create(TraySpec& spec) {
    on_menu_item_ = std::move(spec.on_menu_item);
    menu_ = gtk_menu_new();
    // A new widget has only a floating reference. Sinking it makes this object an owner, which the
    // unref in the destructor balances.
    g_object_ref_sink(menu_);
    for (const auto& entry : spec.menu) {
      GtkWidget* item =
          entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
      if (!entry.separator) {
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        // The map borrows the pointer: the menu owns the item from the append below, so entries
        // stay valid as long as `menu_` is held. Separators get no entry and no handler.
        items_.emplace(entry.id, item);
        // The item carries its own copy of the id, freed along with it, so the handler does not
        // depend on `spec`.
        g_object_set_data_full(G_OBJECT(item), "lorq-item-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                           auto* self = static_cast<TrayCore*>(data);
                           const auto* id =
                               static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "lorq-item-id"));
                           if (self->on_menu_item_ && id != nullptr) self->on_menu_item_(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);

    // Decided once per tray: a host that starts or ends later does not switch an existing icon to
    // the other kind.
    if (!status_notifier_watcher_present()) {
      create_status_icon(spec);
    } else if (auto created = create_indicator(spec); !created) {
      return created;
    }
    if (TestProbe* probe = test_probe()) {
      tray_gone_ = probe->tray_made([this](std::string_view item) {
        if (on_menu_item_) on_menu_item_(item);
      });
    }
    return {};
  }

  std::expected<void, TrayError> create_indicator(TraySpec& spec) {
    auto folder = make_icon_folder();
    if (!folder) return std::unexpected(folder.error());
    // Stored before the steps that can still fail, so that the destructor removes the folder when
    // create returns an error.
    icon_dir_ = *folder;
    auto icon = write_icon(spec.icon);
    if (!icon) return std::unexpected(icon.error());
    indicator_ = app_indicator_new_with_path(spec.id.c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    if (indicator_ == nullptr) return std::unexpected(TrayError{"cannot create the tray icon"});
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // A new indicator is passive, which hosts hide, so it is activated last, with its icon, title
    // and menu in place.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // The menu opens on the right button; a left click goes to the pointer handler.
  void create_status_icon(TraySpec& spec) {
    on_pointer_ = std::move(spec.on_pointer);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* pixbuf = pixbuf_of(spec.icon);
    status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    // The status icon holds its own reference to the pixbuf.
    g_object_unref(pixbuf);
    // No gtk_status_icon_set_name: the icon's tray window exists from here on, and naming it
    // now unrealizes and remakes that window (a second dock request); the configure request
    // still pending on the first is then answered on the new one, which thaws updates it
    // never froze (Gdk-CRITICAL gdk_window_thaw_toplevel_updates). The icon keeps the
    // program's own class.
    gtk_status_icon_set_tooltip_text(status_icon_, spec.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       auto* self = static_cast<TrayCore*>(data);
                       // With a null event GTK takes the one being handled, which gives it the
                       // pointer position and the device to grab.
                       gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
                     }),
                     this);
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(&TrayCore::on_button), this);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(&TrayCore::on_button), this);
  }

  // Handles both press and release. GTK sends a double click as press, release, press,
  // 2BUTTON_PRESS, release; dropping the extra event leaves two downs and two ups. The result is
  // FALSE throughout, because a handled press would keep GtkStatusIcon from emitting "popup-menu"
  // and the menu would not open.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<TrayCore*>(data);
    if (!self->on_pointer_ || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) return FALSE;
    TrayPointerEvent pointer;
    pointer.button = event->button == 1   ? TrayButton::kLeft
                     : event->button == 2 ? TrayButton::kMiddle
                                          : TrayButton::kRight;
    pointer.state = event->type == GDK_BUTTON_RELEASE ? TrayButtonState::kUp : TrayButtonState::kDown;
    self->on_pointer_(pointer);
    return FALSE;
  }

  void set_tooltip(const std::string& text) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_icon_ != nullptr) gtk_status_icon_set_tooltip_text(status_icon_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (indicator_ != nullptr) app_indicator_set_title(indicator_, text.c_str());
  }

  void set_icon(const RgbaImage& image) {
    if (status_icon_ != nullptr) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GdkPixbuf* pixbuf = pixbuf_of(image);
      gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf);
      g_object_unref(pixbuf);
      G_GNUC_END_IGNORE_DEPRECATIONS
      return;
    }
    // Copied first, because write_icon overwrites `current_icon_` with the new path.
    std::string previous = current_icon_;
    auto name = write_icon(image);
    // On failure the old file and `current_icon_` are untouched, so the previous image stays on
    // show.
    if (!name) return;
    app_indicator_set_icon_full(indicator_, name->c_str(), nullptr);
    // The old file goes only after the indicator has been given the new name, so it is not left
    // pointing at a deleted image.
    if (!previous.empty()) ::unlink(previous.c_str());
  }

  void set_item_text(const std::string& id, const std::string& text) {
    // An id without an entry is ignored here; AppIndicatorTray has already reported unknown ids to
    // its caller.
    if (auto it = items_.find(id); it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  }

  void set_item_enabled(const std::string& id, bool enabled) {
    if (auto it = items_.find(id); it != items_.end()) gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
  }

 private:
  // The indicator takes icons by name from a folder; every image gets a new name, so the
  // panel does not keep showing a cached one.
  std::expected<std::string, TrayError> write_icon(const RgbaImage& image) {
    // The first image is "icon-1", saved as "icon-1.png" and returned without folder or extension,
    // the form the indicator looks up. The pattern must stay in step with is_icon_name in
    // tray_folder.cpp: a file it does not recognise is left in place, and the folder then cannot
    // be removed.
    std::string name = "icon-" + std::to_string(++icon_serial_);
    std::string path = icon_dir_ + "/" + name + ".png";
    // This pixbuf borrows the pixels instead of copying them, which is enough because it is
    // released before `image` can go away.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                 static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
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
  GtkStatusIcon* status_icon_ = nullptr;
  // Filled by create_status_icon alone; with an indicator it stays empty and no pointer events are
  // reported.
  std::function<void(const TrayPointerEvent&)> on_pointer_;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::function<void(std::string_view)> on_menu_item_;
  std::string icon_dir_;
  std::string current_icon_;
  unsigned icon_serial_ = 0;
  std::function<void()> tray_gone_;
};

class AppIndicatorTray final : public TrayIcon {
 public:
  AppIndicatorTray(std::shared_ptr<TrayCore> core, std::set<std::string, std::less<>> ids)
      : core_(std::move(core)), ids_(std::move(ids)) {}

  // The GTK objects go on the main thread.
  ~AppIndicatorTray() override {
    // Moving the reference into the task leaves none behind on the calling thread, so this
    // destructor does not itself run ~TrayCore there.
    post_to_main([core = std::move(core_)] {});
  }

  std::expected<void, TrayError> set_tooltip(std::string text) override {
    // The task's own reference keeps the core alive even if this tray is destroyed before the task
    // runs. Success means the change was posted, not that it is already visible.
    post_to_main([core = core_, text = std::move(text)] { core->set_tooltip(text); });
    return {};
  }

  std::expected<void, TrayError> set_icon(RgbaImage image) override {
    // Checked before posting, since the pixbuf code reads width x height x 4 bytes without looking
    // at the vector's size, and the caller can still be given the error.
    if (auto checked = check_image(image); !checked) return checked;
    post_to_main([core = core_, image = std::move(image)] { core->set_icon(image); });
    return {};
  }

  std::expected<void, TrayError> set_item_text(std::string_view item_id, std::string text) override {
    // `ids_` does not change after construction, so the check needs neither the main thread nor
    // the core's own map.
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
  // A 22 x 22 image needs exactly 1936 bytes. The cast makes the multiplication run in size_t, so
  // the product is not cut to a narrower type.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(TrayError{"the tray icon must hold width x height x 4 bytes"});
  }
  return {};
}

void remove_tray_icon_files() {
  std::lock_guard lock(icon_folders_mutex);
  for (const auto& folder : icon_folders) remove_tray_folder(folder);
  icon_folders.clear();
}

std::expected<std::shared_ptr<TrayIcon>, TrayError> create_app_indicator_tray(TraySpec spec) {
  if (spec.id.empty()) return std::unexpected(TrayError{"the tray icon needs an id"});
  if (auto checked = check_image(spec.icon); !checked) return std::unexpected(checked.error());
  std::set<std::string, std::less<>> ids;
  for (const auto& entry : spec.menu) {
    if (entry.separator) continue;
    // Ids are the keys for later changes and for click reports, so a second item with the same id
    // could not be told apart. The insert fails on such a duplicate.
    if (entry.id.empty() || !ids.insert(entry.id).second) {
      return std::unexpected(TrayError{"tray menu item ids must be unique and not empty"});
    }
  }
  auto core = std::make_shared<TrayCore>();
  // On failure the core dies on return, and its destructor releases whatever create had made by
  // then.
  if (auto created = core->create(spec); !created) return std::unexpected(created.error());
  return std::make_shared<AppIndicatorTray>(std::move(core), std::move(ids));
}

}  // namespace lorq::shell::detail
