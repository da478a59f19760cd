// The floor of the idle benchmark: a bare GTK3 + WebKitGTK 4.1 window with a static page
// at 1120x760. Whatever the program costs beyond this is its own.
//
// With --round-trip-every MS the page also makes one script-message round trip every MS
// milliseconds, answered at once with a small fixed JSON object: the least a window costs
// that asks native code something on a timer, as the sign-in gate asks for the identity's
// status every 5 s.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kPageHead[] =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title>"
    "<style>body{margin:0;font:15px sans-serif;background:#f7f2ea;color:#261d17}"
    "aside{position:fixed;inset:0 auto 0 0;width:220px;background:#342f2a;color:#f7f2ea}"
    "main{margin-left:240px;padding:24px}</style></head><body>"
    "<aside><p style='padding:16px'>Floor</p></aside>"
    "<main><h1>A static page</h1><p>Nothing here changes.</p></main>";

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // The benchmark reads this line as "first complete screen".
  if (event == WEBKIT_LOAD_FINISHED) g_print("floor: loaded\n");
}

gboolean on_round_trip(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(message),
                                             R"({"phase":"signed_out","device_id":null,"last_error":null})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  long every_ms = 0;
  if (argc == 3 && std::strcmp(argv[1], "--round-trip-every") == 0) {
    char* end = nullptr;
    every_ms = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || every_ms <= 0) every_ms = -1;
  } else if (argc != 1) {
    every_ms = -1;
  }
  if (every_ms < 0) {
    std::fputs("usage: desktop_idle_floor [--round-trip-every MS]\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);

  std::string page = kPageHead;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (every_ms > 0) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_round_trip), nullptr);
    page +=
        "<script>setInterval(() => { window.webkit.messageHandlers.floor.postMessage({ cmd: 'status' })"
        ".then((answer) => { window.lastAnswer = answer; }); }, " +
        std::to_string(every_ms) + ");</script>";
  }
  page += "</body></html>";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
