#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/ole/Registry.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/MessageBox.h"

TApplication* Application = nullptr;

namespace {

std::string ExceptionMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

std::string ApplicationTitleFor(const std::string& executablePath) {
  std::string name = executablePath.substr(executablePath.find_last_of('/') + 1);
  name = name.substr(0, name.find('.'));
  if (name.empty()) return name;
  // File names are UTF-8 here. QString::toLower follows Unicode's default mapping and never the
  // locale: under a Turkish locale an I still becomes i, not a dotless one.
  const QString text = QString::fromStdString(name);
  const qsizetype first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
  return (text.left(first) + text.mid(first).toLower()).toStdString();
}

std::string StartupErrorText(const std::exception& error) {
  const auto* own = dynamic_cast<const Exception*>(&error);
  const std::string className = own ? own->ClassName() : "Exception";
  const std::string message = own ? own->Message() : error.what();
  std::string module = ProgramName();
  std::uintptr_t offset = 0;
  Dl_info info{};
  if (own && dladdr(own->RaiseAddress(), &info) && info.dli_fname) {
    module = info.dli_fname;
    module = module.substr(module.find_last_of('/') + 1);
    offset = reinterpret_cast<std::uintptr_t>(own->RaiseAddress()) -
             reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  char address[32];
  std::snprintf(address, sizeof address, "%08lX", static_cast<unsigned long>(offset));
  const bool addStop = !message.empty() && message.back() != '.';
  return "Exception " + className + " in module " + module + " at " + address + ".\n" + message +
         (addStop ? "." : "");
}

TApplication::TApplication(const std::string& executablePath)
    : TComponent(nullptr), title_(ApplicationTitleFor(executablePath)) {}

TApplication::~TApplication() {
  // Windows go before the application, newest first, and their components with them.
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
}

void TApplication::Initialize() {}

void TApplication::Run() {
  if (!mainForm_) return;
  mainForm_->Show();
  QApplication::exec();
}

void TApplication::ShowException(std::exception_ptr error) {
  ShowBox(QMessageBox::Critical, TitleText(),
          QString::fromStdString(ErrorDisplayText(ExceptionMessage(error))));
}

void TApplication::Wait(std::chrono::milliseconds time) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + time;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct Restore {
    ~Restore() { QApplication::restoreOverrideCursor(); }
  } restore;
  // A timer may end the loop a little early, or another handler's loop may; the time is the
  // caller's lower bound (a relay's dead time), so the wait goes on until it has passed.
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    timer.start(std::chrono::ceil<std::chrono::milliseconds>(end - now));
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
}

// ---- Program start and end

namespace {

std::string ExecutablePath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n))
               : std::string(program_invocation_name);
}

// Until the GUI is up, Qt's own complaints are held back: when it cannot start at all, the
// user gets one line that says why and what to do, not a page of plugin diagnostics.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) return;
  const bool display = message.contains(QLatin1String("display"), Qt::CaseInsensitive) ||
                       message.contains(QLatin1String("platform plugin"), Qt::CaseInsensitive);
  std::fprintf(stderr, "%s: %s\n", ProgramName().c_str(),
               display ? "cannot open a display; run it in a desktop session (is DISPLAY or "
                         "WAYLAND_DISPLAY set?)"
                       : qPrintable(message.simplified()));
  std::fflush(stderr);
  _exit(1);
}

// The window's icon is stored as plain pixels, a square of 4 bytes each (R, G, B, A): reading
// a compressed image would load Qt's image decoders at every start for one small picture.
QImage IconImage(std::string_view pixels) {
  const int side = static_cast<int>(std::lround(std::sqrt(pixels.size() / 4.0)));
  if (side == 0 || static_cast<std::size_t>(side) * side * 4 != pixels.size()) return {};
  return QImage(reinterpret_cast<const uchar*>(pixels.data()), side, side, side * 4,
                QImage::Format_RGBA8888);
}

}  // namespace

int RunProgram(const std::function<void()>& body) {
  static std::string executable = ExecutablePath();
  SetProgramName(executable.substr(executable.find_last_of('/') + 1));
  static int argc = 1;
  static char* argv[] = {executable.data(), nullptr};  // the program takes no arguments

  const QtMessageHandler previous = qInstallMessageHandler(StartupMessageHandler);
  QApplication qtApplication(argc, argv);
  qInstallMessageHandler(previous);

  Application = new TApplication(executable);
  QApplication::setApplicationName(QString::fromStdString(Application->Title()));
  QGuiApplication::setDesktopFileName(QStringLiteral("vostem"));
  const QImage icon = IconImage(FindResource("MAINICON"));
  if (!icon.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
  ole::CoInitialize();  // the program goes on whatever it answers

  int exitCode = 0;
  {
    // Errors of event handlers go to the application's error display while the application
    // exists, and back to where they went before, on every way out, before it goes.
    const ExceptionHandlerScope handler(
        [](std::exception_ptr error) { Application->HandleException(error); });
    try {
      body();
    } catch (const std::exception& error) {
      ShowBox(QMessageBox::Critical, QStringLiteral("Application Error"),
              QString::fromStdString(StartupErrorText(error)));
      exitCode = 1;
    } catch (...) {
      ShowBox(QMessageBox::Critical, QStringLiteral("Application Error"),
              QString::fromStdString(StartupErrorText(std::runtime_error("Unknown error"))));
      exitCode = 1;
    }
  }

  delete Application;
  Application = nullptr;
  ole::CoUninitialize();
  return exitCode;
}
