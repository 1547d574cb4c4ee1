// Asks every top-level window with the given title to close, the way a window manager's close
// box does (WM_DELETE_WINDOW), for tests that run without a window manager.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

namespace {

// Walks the tree depth first and returns how many windows were sent the request, not how many
// closed. A match does not end the descent, so a child with the same title is asked and counted
// too.
int CloseNamed(Display* display, Window window, const char* title, Atom protocols, Atom del) {
  int closed = 0;
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    if (std::strcmp(name, title) == 0) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      // Format 32 makes the data count as longs: the protocol atom goes first, then the timestamp.
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(del);
      event.xclient.data.l[1] = CurrentTime;
      // With an empty event mask the server delivers the event to the client that created the
      // window, whatever events it selected.
      XSendEvent(display, window, False, NoEventMask, &event);
      ++closed;
    }
    XFree(name);
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i)
      closed += CloseNamed(display, children[i], title, protocols, del);
    // The list is null for a window without children; otherwise Xlib allocated it and the caller
    // must free it.
    if (children) XFree(children);
  }
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xclose TITLE\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "xclose: cannot open the display\n");
    return 2;
  }
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // Starting at the root reaches windows at any depth; two matches give 2 and exit code 0, none
  // gives 1.
  const int closed = CloseNamed(display, DefaultRootWindow(display), argv[1], protocols, del);
  XCloseDisplay(display);
  return closed > 0 ? 0 : 1;
}
