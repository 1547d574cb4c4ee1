// Makes N presses, of the program or of the bare minimum, for counting system calls with
// strace: the count for N presses less the count for none, divided by N.
//   press-syscalls app|bare N

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <cstring>

#include "app/Unit1.h"
#include "platform/ole/Registry.h"
#include "tests/support/Pty.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool app = std::strcmp(argv[1], "app") == 0;
  const int presses = std::atoi(argv[2]);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  Application = new TApplication("/usr/bin/vostem");
  ole::CoInitialize();
  testing_support::PortFolder folder;
  testing_support::Pty line;
  folder.Link(1, line.SlavePath());
  TFrmMain form(nullptr);
  form.TxtPort->SetText("1");
  form.TxtAddress->SetText("12");
  // The control is set up at its first use; that happens once per run, not per press.
  form.MSComm1->PortOpen();
  for (int i = 0; i < presses; ++i) {
    if (app) {
      form.Button1Click(form.Button1);
    } else {
      const int fd = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      flock(fd, LOCK_EX | LOCK_NB);
      ioctl(fd, TIOCEXCL);
      termios t;
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      t.c_cflag |= CLOCAL | CREAD;
      cfsetispeed(&t, B2400);
      cfsetospeed(&t, B2400);
      tcsetattr(fd, TCSANOW, &t);
      write(fd, "\x0C\x00", 2);
      tcdrain(fd);
      ioctl(fd, TIOCNXCL);
      close(fd);
    }
    line.ReadExactly(2);
  }
  delete Application;
  return 0;
}
