// Makes N presses, of the program or of the bare minimum, for counting system calls with
// strace: the count for N presses less the count for none, divided by N.
//   press-syscalls app|registered|bare N
// `registered` is the program's press with a registry that has the board.

#include <sys/stat.h>

#include <QApplication>
#include <cstring>
#include <fstream>
#include <thread>

#include "action/Rules.h"
#include "app/Unit1.h"
#include "bench/BareMinimum.h"
#include "platform/ole/Registry.h"
#include "registry/LiveRegistry.h"
#include "state/Store.h"
#include "tests/support/Pty.h"
#include "tests/support/TempFolder.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool registered = std::strcmp(argv[1], "registered") == 0;
  const bool app = registered || std::strcmp(argv[1], "app") == 0;
  const int presses = std::atoi(argv[2]);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  Application = new TApplication("/usr/bin/vostem");
  ole::CoInitialize();
  testing_support::PortFolder folder;
  testing_support::Pty line;
  folder.Link(1, line.SlavePath());
  testing_support::TempFolder boards("vostem-boards");
  if (registered) {
    chmod(boards.Path().c_str(), 0700);
    const std::string file = boards.Path() + "/boards.toml";
    std::ofstream(file)
        << "[[board]]\nid = \"bench\"\nport = 1\naddress = 12\n"
           "outputs = [\"a\", \"b\", \"c\", \"d\"]\ninterlocks = [[\"b\", \"d\"]]\n";
    chmod(file.c_str(), 0600);
    setenv("VOSTEM_BOARDS", file.c_str(), 1);
    // A file written a moment ago is read at each press until it has settled; a registry is
    // written long before the presses it rules.
    std::this_thread::sleep_for(registry::LiveRegistry::kSettle + std::chrono::milliseconds(100));
  }
  TFrmMain form(nullptr);
  form.TxtPort->SetText("1");
  form.TxtAddress->SetText("12");
  // The control is set up at its first use and the board's state file made by the first press;
  // both happen once per run, not per press.
  form.MSComm1->PortOpen();
  form.Button1Click(form.Button1);
  line.ReadExactly(2);
  const state::Store store;
  const std::string lockFile = store.LockFile(line.SlavePath());
  const std::string stateFile = store.BoardFile(line.SlavePath(), 12);
  for (int i = 0; i < presses; ++i) {
    if (app) {
      form.Button1Click(form.Button1);
    } else {
      bench::BareMinimumPress(line.SlavePath().c_str(), "\x0C\x00");
      bench::BareMinimumRecordLookup(lockFile, stateFile);
    }
    line.ReadExactly(2);
  }
  delete Application;
  return 0;
}
