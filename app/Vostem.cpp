// The program: starts the application, creates the main window and runs until it is closed.

#include "app/Unit1.h"
#include "platform/vcl/Forms.h"

int main() {
  return RunProgram([] {
    Application->Initialize();
    Application->CreateForm(FrmMain);
    Application->Run();
  });
}
