// Looks at a running program from outside through its accessibility tree (AT-SPI, on the
// session's accessibility bus), the way a screen reader does, and acts on its controls. It needs
// nothing from the display, so it works the same under X11 and under any Wayland compositor.
//
//   atspi-probe layout APP TITLE        waits until the window TITLE of the program APP shows
//                                       every control in full with no scroll bar; prints what
//                                       it sees; exit 1 when that does not come
//   atspi-probe press APP TITLE NAME    the default action of the control NAME (press a button,
//                                       toggle a check box)
//   atspi-probe text APP TITLE NAME T   sets the text of the edit box labelled NAME to T
//   atspi-probe focused APP TITLE NAME  waits until the control NAME has the keyboard focus
//   atspi-probe dump APP                prints the program's tree

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QRect>
#include <QThread>
#include <cstdio>
#include <functional>
#include <optional>

namespace {

const char* const kAccessible = "org.a11y.atspi.Accessible";
constexpr int kTimeoutMs = 20000;

// AT-SPI's state numbers (AtspiStateType) that matter here.
constexpr int kStateFocused = 12;
constexpr int kStateShowing = 25;
constexpr int kStateVisible = 30;

QDBusConnection* bus = nullptr;

struct Node {
  QString service;
  QString path;
};

QDBusMessage Call(const Node& node, const char* interface, const char* method,
                  const QVariantList& args = {}) {
  QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, interface, method);
  message.setArguments(args);
  return bus->call(message, QDBus::Block, 5000);
}

std::vector<Node> Children(const Node& node) {
  std::vector<Node> children;
  const QDBusMessage reply = Call(node, kAccessible, "GetChildren");
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return children;
  const QDBusArgument array = reply.arguments().at(0).value<QDBusArgument>();
  array.beginArray();
  while (!array.atEnd()) {
    Node child;
    QDBusObjectPath path;
    array.beginStructure();
    array >> child.service >> path;
    array.endStructure();
    child.path = path.path();
    children.push_back(child);
  }
  array.endArray();
  return children;
}

QString Name(const Node& node) {
  const QDBusMessage reply = Call(node, "org.freedesktop.DBus.Properties", "Get",
                                  {QString(kAccessible), QStringLiteral("Name")});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().at(0).value<QDBusVariant>().variant().toString();
}

QString Role(const Node& node) {
  const QDBusMessage reply = Call(node, kAccessible, "GetRoleName");
  return reply.arguments().isEmpty() ? QString() : reply.arguments().at(0).toString();
}

bool HasState(const Node& node, int state) {
  const QDBusMessage reply = Call(node, kAccessible, "GetState");
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  QList<uint> words;
  reply.arguments().at(0).value<QDBusArgument>() >> words;
  return words.size() > state / 32 && (words[state / 32] >> (state % 32)) & 1u;
}

// On the screen, in the program's own coordinates: under Wayland these are relative to the
// program's window, which is all that is compared here.
QRect Extents(const Node& node) {
  const QDBusMessage reply = Call(node, "org.a11y.atspi.Component", "GetExtents", {0u});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  int x = 0, y = 0, w = 0, h = 0;
  const QDBusArgument box = reply.arguments().at(0).value<QDBusArgument>();
  box.beginStructure();
  box >> x >> y >> w >> h;
  box.endStructure();
  return {x, y, w, h};
}

void Walk(const Node& node, int depth, const std::function<void(const Node&, int)>& visit) {
  visit(node, depth);
  if (depth < 12) {
    for (const Node& child : Children(node)) Walk(child, depth + 1, visit);
  }
}

// The part of the window in which a node can be seen: where all its ancestors overlap.
void WalkClipped(const Node& node, const QRect& clip, int depth,
                 const std::function<void(const Node&, const QRect&)>& visit) {
  visit(node, clip);
  if (depth >= 12) return;
  const QRect inner = clip & Extents(node);
  for (const Node& child : Children(node)) WalkClipped(child, inner, depth + 1, visit);
}

std::optional<Node> FindApplication(const QString& name) {
  const Node desktop{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
  for (const Node& app : Children(desktop)) {
    if (Name(app) == name) return app;
  }
  return std::nullopt;
}

std::optional<Node> FindWindow(const QString& app, const QString& title) {
  const std::optional<Node> application = FindApplication(app);
  if (!application) return std::nullopt;
  for (const Node& window : Children(*application)) {
    if (Name(window) == title) return window;
  }
  return std::nullopt;
}

// Runs `attempt` until it succeeds or the time is up.
bool WaitFor(const std::function<bool()>& attempt) {
  QElapsedTimer clock;
  clock.start();
  while (!attempt()) {
    if (clock.elapsed() > kTimeoutMs) return false;
    QThread::msleep(100);
  }
  return true;
}

struct Control {
  Node node;
  QString role, name;
  QRect extents;
  QRect seen;  // the part of the window its containers leave it
  bool showing;
};

std::vector<Control> Controls(const Node& window) {
  std::vector<Control> controls;
  const QRect all = Extents(window);
  WalkClipped(window, all, 0, [&](const Node& node, const QRect& clip) {
    const QString role = Role(node);
    if (role == "check box" || role == "push button" || role == "label" || role == "text" ||
        role == "entry" || role == "scroll bar") {
      controls.push_back({node, role, Name(node), Extents(node), clip,
                          HasState(node, kStateShowing) && HasState(node, kStateVisible)});
    }
  });
  return controls;
}

// Every control lies inside the window, none is cut off, no scroll bar shows.
bool LayoutShowsEverything(const Node& window, bool print) {
  const QRect inside = Extents(window);
  const std::vector<Control> controls = Controls(window);
  if (print) {
    std::printf("window %dx%d\n", inside.width(), inside.height());
  }
  int count = 0, wrong = 0;
  for (const Control& c : controls) {
    const QRect at = c.extents.translated(-inside.topLeft());
    const bool scrollBar = c.role == "scroll bar";
    const bool ok = scrollBar ? !c.showing : (c.showing && c.seen.contains(c.extents));
    if (!scrollBar) ++count;
    if (!ok) ++wrong;
    if (print) {
      std::printf("  %-12s %-12s %4d %4d %4dx%-4d %s%s\n", qPrintable(c.role),
                  qPrintable(c.name.isEmpty() ? "-" : c.name), at.x(), at.y(), at.width(),
                  at.height(), c.showing ? "showing" : "hidden", ok ? "" : "  <- WRONG");
    }
  }
  // The window's controls but the serial control, which takes no room: four check boxes, two
  // labels, two edit boxes and the button.
  return count == 9 && wrong == 0 && !inside.isEmpty();
}

std::optional<Node> FindControl(const Node& window, const QString& name, bool editBox) {
  std::optional<Node> found;
  for (const Control& c : Controls(window)) {
    const bool isEdit = c.role == "text" || c.role == "entry";
    if (c.name == name && isEdit == editBox) found = c.node;
  }
  return found;
}

int Usage() {
  std::fprintf(stderr,
               "usage: atspi-probe layout APP TITLE | press APP TITLE NAME | "
               "text APP TITLE NAME TEXT | focused APP TITLE NAME | dump APP\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  const QStringList args = qt.arguments().mid(1);
  if (args.size() < 2) return Usage();

  // The accessibility bus is its own bus; the session bus says where it is.
  QDBusInterface launcher("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                          QDBusConnection::sessionBus());
  const QDBusReply<QString> address = launcher.call("GetAddress");
  if (!address.isValid()) {
    std::fprintf(stderr, "atspi-probe: no accessibility bus: %s\n",
                 qPrintable(address.error().message()));
    return 2;
  }
  QDBusConnection a11y = QDBusConnection::connectToBus(address.value(), "a11y");
  if (!a11y.isConnected()) {
    std::fprintf(stderr, "atspi-probe: cannot connect to the accessibility bus\n");
    return 2;
  }
  bus = &a11y;

  const QString command = args[0], app = args[1];
  if (command == "dump") {
    const std::optional<Node> application = FindApplication(app);
    if (!application) return 1;
    Walk(*application, 0, [](const Node& node, int depth) {
      const QRect r = Extents(node);
      std::printf("%*s%s \"%s\" %d,%d %dx%d%s\n", 2 * depth, "", qPrintable(Role(node)),
                  qPrintable(Name(node)), r.x(), r.y(), r.width(), r.height(),
                  HasState(node, kStateShowing) ? " showing" : "");
    });
    return 0;
  }
  if (args.size() < 3) return Usage();
  const QString title = args[2];
  std::optional<Node> window;
  if (!WaitFor([&] { return (window = FindWindow(app, title)).has_value(); })) {
    std::fprintf(stderr, "atspi-probe: no window \"%s\" of %s\n", qPrintable(title),
                 qPrintable(app));
    return 1;
  }

  if (command == "layout" && args.size() == 3) {
    const bool shown = WaitFor([&] { return LayoutShowsEverything(*window, false); });
    LayoutShowsEverything(*window, true);
    return shown ? 0 : 1;
  }
  if (command == "focused" && args.size() == 4) {
    const bool focused = WaitFor([&] {
      for (const Control& c : Controls(*window)) {
        if (c.name == args[3] && HasState(c.node, kStateFocused)) return true;
      }
      return false;
    });
    if (!focused)
      std::fprintf(stderr, "atspi-probe: \"%s\" never had the focus\n", qPrintable(args[3]));
    return focused ? 0 : 1;
  }
  if ((command == "press" && args.size() == 4) || (command == "text" && args.size() == 5)) {
    const bool edit = command == "text";
    std::optional<Node> control;
    if (!WaitFor([&] { return (control = FindControl(*window, args[3], edit)).has_value(); })) {
      std::fprintf(stderr, "atspi-probe: no control \"%s\"\n", qPrintable(args[3]));
      return 1;
    }
    const QDBusMessage reply =
        edit ? Call(*control, "org.a11y.atspi.EditableText", "SetTextContents", {args[4]})
             : Call(*control, "org.a11y.atspi.Action", "DoAction", {0});
    const bool done = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                      reply.arguments().at(0).toBool();
    if (!done) std::fprintf(stderr, "atspi-probe: \"%s\" did not act\n", qPrintable(args[3]));
    return done ? 0 : 1;
  }
  return Usage();
}
