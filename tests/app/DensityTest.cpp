// The main window at the pixel densities and scaling settings desktops use. Qt reads those
// settings once, when it starts, so each row runs this program again as a child with the
// setting in its environment, on the offscreen platform with a screen described as the X11
// platform describes a screen with that Xft.dpi; the child opens the window and reports what it
// shows, and the row checks the report.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "app/Unit1.h"
#include "platform/ole/Registry.h"

namespace {

std::string self;

// ---- The child: opens the window and prints what it shows, one "key value..." per line.

int Report() {
  int argc = 1;
  char* argv[] = {self.data(), nullptr};
  QApplication qt(argc, argv);
  Application = new TApplication("/usr/bin/vostem");
  ole::CoInitialize();
  auto* form = new TFrmMain(nullptr);
  auto* window = static_cast<QScrollArea*>(form->Window());
  std::printf("screens %d\n", static_cast<int>(QGuiApplication::screens().size()));
  std::printf("font_pixels %d\n", window->font().pixelSize());
  // Qt itself cannot show a window without a screen; the window is built all the same.
  if (QGuiApplication::screens().isEmpty()) return 0;
  form->Show();
  if (!QTest::qWaitForWindowExposed(window)) return 3;
  QApplication::processEvents();

  const double ratio = window->devicePixelRatioF();
  const QScreen* screen = QGuiApplication::primaryScreen();
  std::printf("ratio %.3f\n", ratio);
  std::printf("logical_dpi %d\n", screen ? qRound(screen->logicalDotsPerInch()) : 0);
  // Sizes on the screen, in its own pixels, and the inside in Qt's units.
  std::printf("outer %ld %ld\n", std::lround(window->frameGeometry().width() * ratio),
              std::lround(window->frameGeometry().height() * ratio));
  std::printf("frame %d %d\n", window->frameGeometry().width() - window->width(),
              window->frameGeometry().height() - window->height());
  std::printf("inside %d %d\n", window->width(), window->height());
  std::printf("scroll_bars %d\n", int(window->horizontalScrollBar()->isVisible()) +
                                      int(window->verticalScrollBar()->isVisible()));

  // What the controls cover, and which of them the window does not show in full.
  QRect covered;
  int hidden = 0, cut = 0;
  for (int i = 0; i < form->ComponentCount(); ++i) {
    auto* control = dynamic_cast<TControl*>(form->Components(i));
    if (!control || !control->Visible()) continue;
    QWidget* w = control->Widget();
    const QRect at(w->mapTo(window->viewport(), QPoint(0, 0)), w->size());
    covered |= at;
    if (!window->viewport()->rect().contains(at)) ++hidden;
    // A caption is cut when its text is wider than the room its control leaves it.
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
      QStyleOptionButton option;
      option.initFrom(box);
      option.text = box->text();
      const QRect room = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
      if (box->fontMetrics().horizontalAdvance(box->text()) > room.width()) ++cut;
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      const int margins = 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin);
      if (button->fontMetrics().horizontalAdvance("Set Outputs") + margins > button->width()) ++cut;
    }
  }
  std::printf("controls %d %d %d %d\n", covered.left(), covered.top(), covered.right() + 1,
              covered.bottom() + 1);
  std::printf("hidden %d\ncut %d\n", hidden, cut);
  std::printf("text_height %d %d\n", form->ActualTextHeight(), form->DesignTextHeight());
  std::printf("button %d %d\n", form->Button1->Width(), form->Button1->Height());
  std::fflush(stdout);
  delete form;
  delete Application;
  return 0;
}

// ---- The rows

struct Setting {
  const char* name;
  int xftDpi;  // the screen's logical density as the X11 platform reports Xft.dpi; 0: no screen
  std::vector<std::pair<const char*, const char*>> environment;
  double ratio;        // the device pixel ratio Qt applies
  int logicalDpi;      // and the density it leaves to the program
  bool frame = false;  // the platform reports a frame around the window
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

using Readings = std::map<std::string, std::vector<double>>;

// Runs the child with the setting and reads its report.
Readings RunChild(const Setting& setting, int& exitCode) {
  char folder[] = "/tmp/vostem-density-XXXXXX";
  if (!mkdtemp(folder)) return {};
  const std::string config = std::string(folder) + "/screen.json";
  {
    std::ofstream out(config);
    out << "{\"windowFrameMargins\": " << (setting.frame ? "true" : "false") << ", \"screens\": [";
    if (setting.xftDpi > 0) {
      out << "{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": 1920, \"height\": 1080, "
             "\"logicalDpi\": "
          << setting.xftDpi << ", \"logicalBaseDpi\": 96, \"dpr\": 1}";
    }
    out << "]}";
  }
  const std::string output = std::string(folder) + "/report";
  const pid_t child = fork();
  if (child == 0) {
    for (const char* name : {"QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "QT_SCALE_FACTOR",
                             "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_SCREEN_SCALE_FACTORS",
                             "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_USE_PHYSICAL_DPI"}) {
      unsetenv(name);
    }
    for (const auto& [name, value] : setting.environment) setenv(name, value, 1);
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    if (!freopen(output.c_str(), "w", stdout)) _exit(126);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    execl(self.c_str(), self.c_str(), "--report", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Readings report;
  std::ifstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    double value;
    while (words >> value) report[key].push_back(value);
  }
  unlink(output.c_str());
  unlink(config.c_str());
  rmdir(folder);
  return report;
}

class Density : public testing::TestWithParam<Setting> {};

TEST_P(Density, EveryControlShowsInFullAndTheWindowGrowsOnlyAsTheyNeed) {
  const Setting& setting = GetParam();
  int exitCode = -1;
  Readings r = RunChild(setting, exitCode);
  ASSERT_EQ(exitCode, 0);
  for (const char* key : {"ratio", "outer", "frame", "inside", "scroll_bars", "controls", "hidden",
                          "cut", "font_pixels", "text_height", "button"}) {
    ASSERT_TRUE(r.count(key)) << "the report has no " << key;
  }
  // The setting reached Qt as the desktop would give it.
  EXPECT_DOUBLE_EQ(r["ratio"][0], setting.ratio);
  EXPECT_EQ(r["logical_dpi"][0], setting.logicalDpi);

  // Everything shows: no scroll bar, no control outside the window, no caption cut.
  EXPECT_EQ(r["scroll_bars"][0], 0);
  EXPECT_EQ(r["hidden"][0], 0);
  EXPECT_EQ(r["cut"][0], 0);

  // The font keeps to the density: the definition's 11 pixels at 96 per inch, in the screen's
  // own pixels, within the rounding to whole pixels of Qt's units.
  const double density = setting.xftDpi > 0 ? setting.logicalDpi * setting.ratio : 96;
  EXPECT_NEAR(r["font_pixels"][0] * setting.ratio, 11.0 * density / 96, setting.ratio);
  // And the controls keep to the font: their sizes follow its text height.
  const double scale = r["text_height"][0] / r["text_height"][1];
  EXPECT_EQ(r["button"][0], std::lround(89 * scale));
  EXPECT_EQ(r["button"][1], std::lround(25 * scale));

  // The outer size, frame included, is the defined 112 by 209 pixels of the screen wherever
  // that leaves room for the controls and their margin; otherwise the window grows in that
  // direction just so far.
  const double left = r["controls"][0], top = r["controls"][1];
  const double right = r["controls"][2], bottom = r["controls"][3];
  const double neededWidth = right + left, neededHeight = bottom + top;
  const double frameWidth = r["frame"][0], frameHeight = r["frame"][1];
  const double fitsWidth = std::lround(112 / setting.ratio) - frameWidth;
  const double fitsHeight = std::lround(209 / setting.ratio) - frameHeight;
  if (neededWidth <= fitsWidth) {
    EXPECT_NEAR(r["outer"][0], 112, setting.ratio) << "the defined width holds";
  } else {
    EXPECT_EQ(r["inside"][0], neededWidth) << "the width grows to the controls' need only";
  }
  if (neededHeight <= fitsHeight) {
    EXPECT_NEAR(r["outer"][1], 209, setting.ratio) << "the defined height holds";
  } else {
    EXPECT_EQ(r["inside"][1], neededHeight) << "the height grows to the controls' need only";
  }
  if (setting.frame) {
    EXPECT_GT(frameWidth, 0) << "the frame is counted in the outer size";
  }
}

const Setting kSettings[] = {
    {"Plain96", 96, {}, 1.0, 96},
    {"Plain96WithAFrame", 96, {}, 1.0, 96, true},
    {"Xft144", 144, {}, 1.5, 96},
    {"Xft144WithAFrame", 144, {}, 1.5, 96, true},
    {"Xft192", 192, {}, 2.0, 96},
    {"Xft144NoScaling", 144, {{"QT_ENABLE_HIGHDPI_SCALING", "0"}}, 1.0, 144},
    {"Xft192NoScaling", 192, {{"QT_ENABLE_HIGHDPI_SCALING", "0"}}, 1.0, 192},
    {"FontDpi144", 96, {{"QT_FONT_DPI", "144"}}, 1.5, 96},
    {"FontDpi144NoScaling",
     96,
     {{"QT_FONT_DPI", "144"}, {"QT_ENABLE_HIGHDPI_SCALING", "0"}},
     1.0,
     144},
    {"Xft120Round", 120, {{"QT_SCALE_FACTOR_ROUNDING_POLICY", "Round"}}, 1.0, 120},
    {"Xft120RoundPreferFloor",
     120,
     {{"QT_SCALE_FACTOR_ROUNDING_POLICY", "RoundPreferFloor"}},
     1.0,
     120},
    {"Xft144Round", 144, {{"QT_SCALE_FACTOR_ROUNDING_POLICY", "Round"}}, 2.0, 72},
    {"ScaleFactor2", 96, {{"QT_SCALE_FACTOR", "2"}}, 2.0, 96},
};

INSTANTIATE_TEST_SUITE_P(Settings, Density, testing::ValuesIn(kSettings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Density, WithoutAnyScreenTheWindowIsBuiltAtTheStoredDensity) {
  int exitCode = -1;
  Readings r = RunChild({"NoScreen", 0, {}, 1.0, 0}, exitCode);
  ASSERT_EQ(exitCode, 0) << "building the window must not crash";
  EXPECT_EQ(r["screens"][0], 0);
  EXPECT_EQ(r["font_pixels"][0], 11);
}

}  // namespace

int main(int argc, char** argv) {
  self = argv[0];
  if (argc == 2 && std::strcmp(argv[1], "--report") == 0) return Report();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
