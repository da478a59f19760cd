// The floor of the idle benchmark: a bare GTK3 + WebKitGTK 4.1 window with a static page
// at 1120x760. Whatever the program costs beyond this is its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title>"
    "<style>body{margin:0;font:15px sans-serif;background:#f7f2ea;color:#261d17}"
    "aside{position:fixed;inset:0 auto 0 0;width:220px;background:#342f2a;color:#f7f2ea}"
    "main{margin-left:240px;padding:24px}</style></head><body>"
    "<aside><p style='padding:16px'>Floor</p></aside>"
    "<main><h1>A static page</h1><p>Nothing here changes.</p></main></body></html>";

static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // The benchmark reads this line as "first complete screen".
  if (event == WEBKIT_LOAD_FINISHED) g_print("floor: loaded\n");
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
