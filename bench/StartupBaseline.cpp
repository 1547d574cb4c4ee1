// The start-up baseline: the same nine controls at the same places, made directly with Qt
// Widgets in a few lines, shown until the window is closed.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  QWidget window;
  window.setWindowTitle("Vostem");
  window.setGeometry(203, 107, 112, 209);
  const char* outputs[] = {"Output 1", "Output 2", "Output 3", "Output 4"};
  for (int i = 0; i < 4; ++i)
    (new QCheckBox(outputs[i], &window))->setGeometry(8, 8 + 24 * i, 65, 17);
  (new QLabel("Port", &window))->setGeometry(8, 104, 19, 13);
  (new QLabel("Address", &window))->setGeometry(56, 104, 38, 13);
  (new QLineEdit(&window))->setGeometry(8, 120, 41, 21);
  (new QLineEdit(&window))->setGeometry(56, 120, 41, 21);
  (new QPushButton("&Set Outputs", &window))->setGeometry(8, 152, 89, 25);
  window.show();
  return QApplication::exec();
}
