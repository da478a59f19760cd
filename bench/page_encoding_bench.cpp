// The page's side of a pasted image, in WebKit's own engine: how long a page takes to turn a
// file's Uint8Array into the bridge's message. Before: Array.from of the bytes, then
// JSON.stringify of the call (what the page once did). After: the bridge's page script
// (desktop/shell/bridge_page.js, loaded as the window loads it) writing the body of its
// request to native: the call's text with a mark in place of the bytes, then the bytes
// themselves. Checks that the body carries the same call and the same bytes and prints the
// medians for 1, 5 and 20 MiB. Needs a display (xvfb-run):
//
//   xvfb-run -a build/<dir>/bench/page_encoding_bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kMeasure = R"JS(
  const sizes = [1, 5, 20];
  const median = (list) => list.slice().sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const out = [];
  for (const mib of sizes) {
    const n = mib * 1048576;
    const bytes = new Uint8Array(n);
    let seed = 59;
    for (let i = 0; i < n; i += 1) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      bytes[i] = seed >>> 24;
    }
    const before = [];
    const after = [];
    let same = true;
    for (let r = 0; r < ROUNDS; r += 1) {
      let start = performance.now();
      const list = Array.from(bytes);
      const text = JSON.stringify({ id: 1, cmd: 'workbench_import_bytes', args: { request: { bytes: list } } });
      before.push(performance.now() - start);
      start = performance.now();
      window.__LORQ_SHELL__.invoke('workbench_import_bytes', { request: { bytes } });
      after.push(performance.now() - start);
      // The body: "<nonce> <length>\n", the call's text with the mark, then the bytes.
      const body = captured instanceof Uint8Array ? captured : new Uint8Array(0);
      const line = body.indexOf(10);
      const [nonce, length] = new TextDecoder().decode(body.subarray(0, line)).split(' ');
      const call = JSON.parse(new TextDecoder().decode(body.subarray(line + 1, body.length - n)));
      const carried = body.subarray(body.length - n);
      same = same && Number(length) === n && call.cmd === 'workbench_import_bytes' &&
        call.args.request.bytes === 'lorq-bytes:' + nonce + ':0' && carried.every((b, i) => b === bytes[i]) &&
        text.length > n;
      captured = null;
    }
    out.push({ mib, before_ms: median(before), after_ms: median(after), same });
  }
  JSON.stringify(out);
)JS";

struct Run {
  std::string script;
  int code = 1;
};

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "script failed: %s\n", error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
  } else {
    gchar* text = jsc_value_to_string(value);
    std::printf("%s\n", text);
    run->code = std::string(text).find("\"same\":false") == std::string::npos ? 0 : 1;
    g_free(text);
    g_object_unref(value);
  }
  gtk_main_quit();
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* run = static_cast<Run*>(data);
  webkit_web_view_evaluate_javascript(view, run->script.c_str(), static_cast<gssize>(run->script.size()), nullptr,
                                      nullptr, nullptr, on_result, run);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::ifstream in(LORQ_BRIDGE_PAGE_SCRIPT);
  const std::string bridge((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bridge.empty()) {
    std::fprintf(stderr, "cannot read %s\n", LORQ_BRIDGE_PAGE_SCRIPT);
    return 1;
  }
  gtk_init(&argc, &argv);
  Run run;
  // The request to native is where the bridge's script hands the call's bytes over; here they
  // are kept and the request never answers.
  run.script =
      "let captured = null;\nwindow.fetch = (url, init) => { captured = init.body; return new Promise(() => {}); };\n" +
      bridge + "\nconst ROUNDS = " + std::to_string(rounds) + ";\n" + kMeasure;
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &run);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                            "https://bench.invalid/");
  gtk_widget_show_all(window);
  gtk_main();
  return run.code;
}
