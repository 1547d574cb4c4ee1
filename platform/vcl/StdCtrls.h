#pragma once

#include <string>

#include "platform/vcl/Controls.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Texts here are 8-bit text in the program's ANSI code page.

class TCheckBox : public TControl {
 public:
  explicit TCheckBox(TComponent* owner);
  const char* ClassName() const override { return "TCheckBox"; }
  bool ReadProperty(const std::string& name, const DfmValue& value) override;

  bool Checked() const;
  void SetChecked(bool checked);
  std::string Caption() const;
  void SetCaption(const std::string& caption);

 private:
  QCheckBox* box_;
};

class TEdit : public TControl {
 public:
  explicit TEdit(TComponent* owner);
  const char* ClassName() const override { return "TEdit"; }
  bool ReadProperty(const std::string& name, const DfmValue& value) override;

  std::string Text() const;
  void SetText(const std::string& text);

 private:
  QLineEdit* edit_;
};

class TButton : public TControl {
 public:
  explicit TButton(TComponent* owner);
  const char* ClassName() const override { return "TButton"; }
  bool ReadProperty(const std::string& name, const DfmValue& value) override;
  bool SetEvent(const std::string& name, TNotifyEvent handler) override;

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  // Runs the click handler as a press of the button would.
  void Click();
  TNotifyEvent& OnClick() { return onClick_; }

 private:
  QPushButton* button_;
  TNotifyEvent onClick_;
};

class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* owner);
  const char* ClassName() const override { return "TLabel"; }
  bool ReadProperty(const std::string& name, const DfmValue& value) override;
  void Loaded() override;

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  TControl* FocusControl() const { return focusControl_; }
  // A label is as large as its caption in the window's font (it sizes itself automatically).
  void AdjustSize();

 private:
  QLabel* label_;
  std::string focusControlName_;
  TControl* focusControl_ = nullptr;
};

// The accelerator character of a caption: the one after a single '&', or 0.
char AcceleratorOf(const std::string& caption);
