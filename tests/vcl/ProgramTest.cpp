// The program's run as a whole: start-up errors and their box, the error handler's lifetime and
// the title taken from the program's file name. Each run is a process of its own, as the real
// program is: one application per process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ole/Errors.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/OleCtrls.h"
#include "tests/support/BuildFiles.h"
#include "tests/support/CodeAddress.h"
#include "tests/support/Dialogs.h"

using testing_support::DialogAnswerer;
using testing_support::SeenDialog;
using testing_support::SourceLine;
using testing_support::SourceLineAt;

namespace {

// What a child process reported, one "key<TAB>value" line each; line feeds in values are
// written as \n.
using Report = std::map<std::string, std::string>;

void Put(FILE* out, const std::string& key, const std::string& value) {
  std::string escaped;
  for (char c : value) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::fprintf(out, "%s\t%s\n", key.c_str(), escaped.c_str());
}

void PutDialogs(FILE* out, const std::vector<SeenDialog>& seen) {
  Put(out, "boxes", std::to_string(seen.size()));
  if (seen.empty()) return;
  Put(out, "title", seen[0].title);
  Put(out, "text", seen[0].text);
  Put(out, "critical", seen[0].icon == QMessageBox::Critical ? "yes" : "no");
}

Report Parse(const std::string& output) {
  Report report;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      std::string value;
      for (std::size_t i = tab + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
          value += '\n';
          ++i;
        } else {
          value += line[i];
        }
      }
      report[line.substr(0, tab)] = value;
    }
    start = end + 1;
  }
  return report;
}

struct Ended {
  Report report;
  bool exited = false;
  int code = -1;
  int signal = 0;
};

// Reads the child's report until it closes its end, within a generous bound; a child that
// hangs is killed.
Ended Collect(pid_t child, int fd) {
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      kill(child, SIGKILL);
      break;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  int status = 0;
  waitpid(child, &status, 0);
  Ended ended;
  ended.report = Parse(output);
  ended.exited = WIFEXITED(status);
  ended.code = ended.exited ? WEXITSTATUS(status) : -1;
  ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return ended;
}

// Runs `run` in a child process of this one; it writes its report to the stream it is given
// and returns the exit code.
Ended RunInChild(const std::function<int(FILE*)>& run) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    const int code = run(out);
    std::fflush(out);
    _exit(code);
  }
  close(fds[1]);
  return Collect(child, fds[0]);
}

// The place an Application Error box names: module and offset.
struct Place {
  std::string module;
  std::uintptr_t offset = 0;
};

Place PlaceIn(const std::string& boxText) {
  Place place;
  const std::string head = "in module ";
  const std::size_t m = boxText.find(head);
  const std::size_t at = boxText.find(" at ", m);
  if (m == std::string::npos || at == std::string::npos) return place;
  place.module = boxText.substr(m + head.size(), at - m - head.size());
  place.offset = std::stoul(boxText.substr(at + 4, 8), nullptr, 16);
  return place;
}

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The text of line `line` ("file:line") in its source file.
std::string SourceText(const std::string& fileAndLine) {
  const std::size_t colon = fileAndLine.rfind(':');
  if (colon == std::string::npos) return {};
  std::ifstream file(fileAndLine.substr(0, colon));
  const int wanted = std::stoi(fileAndLine.substr(colon + 1));
  std::string text;
  for (int i = 0; i < wanted && std::getline(file, text); ++i) {
  }
  return text;
}

TEST(StartupError, TheBoxNamesTheClassTheModuleThePlaceAndTheWholeMessage) {
  static int raiseLine = 0;
  const Ended ended = RunInChild([](FILE* out) {
    DialogAnswerer* dialogs = nullptr;  // lives on into the box that follows the error
    const int code = RunProgram([&] {
      dialogs = new DialogAnswerer;
      raiseLine = __LINE__ + 1;
      throw ole::EOleSysError("Класс не зарегистрирован: /home/маша/Vostem", ole::E_FAIL);
    });
    Put(out, "code", std::to_string(code));
    if (dialogs) PutDialogs(out, dialogs->seen);
    Put(out, "line", std::to_string(raiseLine));
    return 0;
  });
  ASSERT_TRUE(ended.exited) << "signal " << ended.signal;
  const Report& r = ended.report;
  EXPECT_EQ(r.at("code"), "1");
  ASSERT_EQ(r.at("boxes"), "1");
  EXPECT_EQ(r.at("title"), "Application Error");
  EXPECT_EQ(r.at("critical"), "yes");
  const std::string& text = r.at("text");
  const std::string module = std::filesystem::path(SelfPath()).filename().string();
  EXPECT_EQ(text.substr(0, text.find(" at ")), "Exception EOleSysError in module " + module);
  EXPECT_EQ(text.substr(text.find(" at ") + 12), ".\nКласс не зарегистрирован: /home/маша/Vostem.");
  if (!testing_support::HasLineInformation()) GTEST_SKIP() << "built without line information";
  const Place place = PlaceIn(text);
  EXPECT_EQ(SourceLineAt(SelfPath(), place.offset), SourceLine(__FILE__, std::stoi(r.at("line"))))
      << "the address is the line that raised the error";
}

// A control the machine does not have: the box points at the line of the host that found it.
class TMissingControl : public TOleControl {
 public:
  explicit TMissingControl(TComponent* owner) : TOleControl(owner) { CreateInstance(); }

 protected:
  void InitControlData() override {
    ControlData().ClassID = {0x0BADC0DE, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0x01}};
  }
};

TEST(StartupError, AMissingControlIsPlacedWhereTheHostCreatesIt) {
  const Ended ended = RunInChild([](FILE* out) {
    DialogAnswerer* dialogs = nullptr;
    const int code = RunProgram([&] {
      dialogs = new DialogAnswerer;
      TMissingControl control(nullptr);
    });
    Put(out, "code", std::to_string(code));
    if (dialogs) PutDialogs(out, dialogs->seen);
    return 0;
  });
  ASSERT_TRUE(ended.exited) << "signal " << ended.signal;
  const Report& r = ended.report;
  EXPECT_EQ(r.at("code"), "1");
  ASSERT_EQ(r.at("boxes"), "1");
  const std::string& text = r.at("text");
  EXPECT_NE(text.find("Exception EOleSysError in module "), std::string::npos) << text;
  EXPECT_NE(text.find(".\nClass not registered."), std::string::npos) << text;
  if (!testing_support::HasLineInformation()) GTEST_SKIP() << "built without line information";
  const std::string where = SourceLineAt(SelfPath(), PlaceIn(text).offset);
  EXPECT_NE(where.find("platform/vcl/OleCtrls.cpp:"), std::string::npos) << where;
  EXPECT_NE(SourceText(where).find("OleCheck(CoCreateInstance("), std::string::npos)
      << where << ": " << SourceText(where);
}

std::vector<std::string> reported;

void Record(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    reported.push_back(e.what());
  }
}

void RaiseFromAHandler(const char* message) {
  DispatchEvent([message](TObject*) { throw Exception(message); }, nullptr);
}

// While the program runs, an event handler's error goes to its error box; once the application
// is gone, to wherever errors went before, not to the application that no longer exists.
TEST(ErrorHandler, IsPutBackWhenTheApplicationGoes) {
  const Ended ended = RunInChild([](FILE* out) {
    ApplicationHandleException = Record;
    const int code = RunProgram([&] {
      DialogAnswerer dialogs;
      RaiseFromAHandler("Ошибка во время работы");
      PutDialogs(out, dialogs.seen);
    });
    Put(out, "code", std::to_string(code));
    Put(out, "handler back", ApplicationHandleException == Record ? "yes" : "no");
    Put(out, "application", Application ? "still there" : "gone");
    RaiseFromAHandler("after the end");
    Put(out, "reported", reported.empty() ? "" : reported.back());
    Put(out, "reports", std::to_string(reported.size()));
    return 0;
  });
  ASSERT_TRUE(ended.exited) << "signal " << ended.signal;
  const Report& r = ended.report;
  EXPECT_EQ(r.at("code"), "0");
  ASSERT_EQ(r.at("boxes"), "1");
  EXPECT_EQ(r.at("text"), "Ошибка во время работы.");
  EXPECT_EQ(r.at("handler back"), "yes");
  EXPECT_EQ(r.at("application"), "gone");
  EXPECT_EQ(r.at("reports"), "1");
  EXPECT_EQ(r.at("reported"), "after the end");
}

// In this mode the test program is the program under a name of a test's choosing: it shows a
// message, and reports the title the box and the desktop were given.
int ShowTitle() {
  std::string title, applicationName;
  const int code = RunProgram([&] {
    DialogAnswerer dialogs;
    ShowMessage("Проверка");
    applicationName = QApplication::applicationName().toStdString();
    if (!dialogs.seen.empty()) title = dialogs.seen[0].title;
  });
  Put(stdout, "code", std::to_string(code));
  Put(stdout, "title", title);
  Put(stdout, "application name", applicationName);
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  Put(stdout, "locale", locale ? locale : "");
  return 0;
}

// Runs this test program under another file name, in a folder of its own next to it, with
// LANG set; the report of ShowTitle.
Ended RunAs(const std::string& fileName, const std::string& lang) {
  const std::filesystem::path self = SelfPath();
  std::string folder = (self.parent_path() / "program-test-XXXXXX").string();
  if (!mkdtemp(folder.data())) return {};
  const std::filesystem::path renamed = std::filesystem::path(folder) / fileName;
  std::error_code error;
  std::filesystem::create_hard_link(self, renamed, error);
  if (error) std::filesystem::copy_file(self, renamed, error);
  int fds[2];
  if (error || pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("LANG", lang.c_str(), 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LOCPATH", VOSTEM_TEST_LOCALES, 1);
    execl(renamed.c_str(), renamed.c_str(), "--show-title", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  Ended ended = Collect(child, fds[0]);
  std::filesystem::remove_all(folder, error);
  return ended;
}

TEST(ApplicationTitle, ComesFromTheProgramsUtf8FileNameUnderATurkishLocale) {
  const std::pair<const char*, const char*> rows[] = {
      {"ÇIKIŞ.X86", "Çikiş"},
      {"RÖLE.X86", "Röle"},
      {"VOSTEM.EXE", "Vostem"},
      {"vostem", "vostem"},
  };
  for (const auto& [name, title] : rows) {
    SCOPED_TRACE(name);
    const Ended ended = RunAs(name, "tr_TR.UTF-8");
    ASSERT_TRUE(ended.exited) << "signal " << ended.signal;
    ASSERT_EQ(ended.code, 0);
    const Report& r = ended.report;
    EXPECT_EQ(r.at("locale"), "tr_TR.UTF-8") << "the program runs under the Turkish locale";
    EXPECT_EQ(r.at("code"), "0");
    EXPECT_EQ(r.at("title"), title) << "the message dialog's caption";
    EXPECT_EQ(r.at("application name"), title) << "the name the desktop shows";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--show-title") return ShowTitle();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
