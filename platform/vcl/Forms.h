#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/Controls.h"

class QWidget;
class TFormWindow;

// What a window class tells the definition reader about itself: which of its fields stand for
// which components of the definition, and which of its methods events may name.
template <class Form>
struct TPublished {
  struct Field {
    std::string name;
    std::function<bool(Form&, TComponent*)> bind;  // false when the component has another type
    const char* typeName;
  };
  struct Method {
    std::string name;
    void (Form::*method)(TObject*);
  };
  std::string className;
  std::vector<Field> fields;
  std::vector<Method> methods;
};

template <class Form, class T>
typename TPublished<Form>::Field PublishedField(const char* name, T* Form::*member,
                                                const char* typeName) {
  return {name,
          [member](Form& form, TComponent* c) {
            form.*member = dynamic_cast<T*>(c);
            return form.*member != nullptr;
          },
          typeName};
}

// A window built from its definition. Controls sit at fixed places on a client area that
// scrolls when the window is smaller than they need.
class TForm : public TComponent {
 public:
  ~TForm() override;
  const char* ClassName() const override { return "TForm"; }
  bool ReadProperty(const std::string& name, const DfmValue& value) override;

  std::string Caption() const;
  void Show();
  void Close();
  QWidget* Window() const;
  QWidget* ClientArea() const;
  // The controls that take the focus, in tab order.
  std::vector<TControl*> TabOrderList() const;
  // How the definition's positions were scaled for this screen's font: new text height / 13.
  int DesignTextHeight() const { return designTextHeight_; }
  int ActualTextHeight() const { return actualTextHeight_; }

 protected:
  explicit TForm(TComponent* owner);

  // Reads the definition stored under the class's name, creates its components and binds the
  // fields. Raises on anything missing or mistyped: a window with a missing part never opens.
  template <class Form>
  void ReadDefinition(Form& self, const TPublished<Form>& published);

 private:
  friend class TFormWindow;
  void ReadDefinitionText(const std::string& className,
                          const std::function<TNotifyEvent(const std::string&)>& findMethod);
  void BindField(const std::string& name, const char* typeName,
                 const std::function<bool(TComponent*)>& bind);
  void FinishLoading();
  // Sizes the window for its definition and the frame the platform reports around it now.
  void ApplyOuterSize();
  // Presses the button whose accelerator is `key`; false when none has it.
  bool HandleDialogChar(int key);

  TFormWindow* window_;
  QWidget* client_;
  int left_ = 0, top_ = 0, outerWidth_ = 0, outerHeight_ = 0;
  int fontHeight_ = -11;
  std::string fontName_;
  int pixelsPerInch_ = 96;
  int designTextHeight_ = 13;
  int actualTextHeight_ = 13;
  double pixelRatio_ = 1.0;  // the screen's device pixel ratio, which Qt applies itself
  int neededWidth_ = 0, neededHeight_ = 0;  // the inside the controls need
  // Once the window was sized on screen: the frame it was sized for and the inside it got.
  bool sized_ = false;
  int frameWidth_ = 0, frameHeight_ = 0, sizedWidth_ = 0, sizedHeight_ = 0;
};

template <class Form>
void TForm::ReadDefinition(Form& self, const TPublished<Form>& published) {
  ReadDefinitionText(published.className, [&](const std::string& name) -> TNotifyEvent {
    for (const auto& m : published.methods) {
      if (m.name == name) return [&self, fn = m.method](TObject* sender) { (self.*fn)(sender); };
    }
    return {};
  });
  for (const auto& field : published.fields) {
    BindField(field.name, field.typeName, [&](TComponent* c) { return field.bind(self, c); });
  }
  FinishLoading();
}

// The program: its title, its windows, the message loop and the default error display.
class TApplication : public TComponent {
 public:
  explicit TApplication(const std::string& executablePath);
  ~TApplication() override;

  const char* ClassName() const override { return "TApplication"; }
  // UTF-8: the title is text for people and keeps every character of the program's name.
  const std::string& Title() const { return title_; }
  TForm* MainForm() const { return mainForm_; }

  void Initialize();
  template <class T>
  void CreateForm(T*& reference) {
    reference = new T(this);
    if (!mainForm_) mainForm_ = reference;
  }
  // Shows the main window and dispatches events until it is closed.
  void Run();
  // The default error display: a modal error box with the error's message.
  void ShowException(std::exception_ptr error);
  void HandleException(std::exception_ptr error) { ShowException(error); }
  // Lets at least `time` pass inside an event handler while the windows keep painting and
  // timers run, with a busy pointer. What the user types or clicks meanwhile waits until it is
  // over, as after any busy spell: no window is closed and no handler runs again under it.
  void Wait(std::chrono::milliseconds time);

 private:
  std::string title_;
  TForm* mainForm_ = nullptr;
};

extern TApplication* Application;

// The title rule: the file name without its folder and without everything from its first full
// stop, every character after the first in lower case by Unicode's rules (never the locale's).
// The path is read as UTF-8, and the title is UTF-8.
std::string ApplicationTitleFor(const std::string& executablePath);

// The text of the box shown when the program cannot start, UTF-8: the error's class, the file
// of the module and the offset in it of the code that raised the error, and the message.
std::string StartupErrorText(const std::exception& error);

// Runs the program: makes the application, runs `body` (which creates the windows and runs the
// message loop) and returns the exit code: 0 after a normal close, 1 when start-up failed.
int RunProgram(const std::function<void()>& body);
