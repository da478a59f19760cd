/*
 * Moves a task to the heap and queues it as a GLib source on the default main context, which runs
 * it once and then deletes it.
 */
#include "main_thread.hpp"

#include <glib.h>

#include <memory>

namespace lorq::shell::detail {

void post_to_main(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source triggers the destroy function below, which frees the task.
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace lorq::shell::detail
