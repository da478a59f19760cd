// A bare XEmbed system tray for the window's end-to-end tests: it owns the screen's tray
// selection, says so to the clients, and docks every icon that asks into a window of its own,
// printing "dock <window id>" for each. Ends when its display closes.
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "xembed_tray_host: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  const Window tray = XCreateSimpleWindow(display, root, 0, 0, 240, 32, 0, 0, 0xffffff);
  XMapWindow(display, tray);
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom manager = XInternAtom(display, "MANAGER", False);
  const Atom xembed = XInternAtom(display, "_XEMBED", False);
  XSetSelectionOwner(display, selection, tray, CurrentTime);

  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = root;
  announce.xclient.message_type = manager;
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(selection);
  announce.xclient.data.l[2] = static_cast<long>(tray);
  XSendEvent(display, root, False, StructureNotifyMask, &announce);
  XFlush(display);
  std::printf("ready\n");
  std::fflush(stdout);

  constexpr long kRequestDock = 0;
  constexpr long kEmbeddedNotify = 0;
  int x = 0;
  for (;;) {
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.message_type != opcode ||
        event.xclient.data.l[1] != kRequestDock) {
      continue;
    }
    const auto icon = static_cast<Window>(event.xclient.data.l[2]);
    std::printf("dock %lx\n", icon);
    std::fflush(stdout);
    XReparentWindow(display, icon, tray, x, 0);
    x += 32;
    XEvent embedded{};
    embedded.xclient.type = ClientMessage;
    embedded.xclient.window = icon;
    embedded.xclient.message_type = xembed;
    embedded.xclient.format = 32;
    embedded.xclient.data.l[0] = CurrentTime;
    embedded.xclient.data.l[1] = kEmbeddedNotify;
    embedded.xclient.data.l[3] = static_cast<long>(tray);
    XSendEvent(display, icon, False, NoEventMask, &embedded);
    XMapWindow(display, icon);
    XFlush(display);
  }
}
