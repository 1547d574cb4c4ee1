// GoogleTest entry for tests that need the GUI layer: one application on Qt's offscreen
// platform, titled as the installed program would be.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "platform/ole/Registry.h"
#include "platform/vcl/Forms.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  Application = new TApplication("/usr/bin/vostem");
  int result = 0;
  {
    const ExceptionHandlerScope handler(
        [](std::exception_ptr error) { Application->HandleException(error); });
    result = RUN_ALL_TESTS();
  }
  delete Application;
  Application = nullptr;
  return result;
}
