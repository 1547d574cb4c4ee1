#pragma once

#include <string>

#include "platform/vcl/Classes.h"

class QWidget;

// A component with a place on a window. Its widget lives on the window's client area.
class TControl : public TComponent {
 public:
  ~TControl() override;
  const char* ClassName() const override { return "TControl"; }

  bool ReadProperty(const std::string& name, const DfmValue& value) override;
  // Connects a named event of the window definition; false when the control has no such event.
  virtual bool SetEvent(const std::string& name, TNotifyEvent handler);

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetBounds(int left, int top, int width, int height);
  bool Visible() const { return visible_; }

  // The tab position; -1 for a control that never takes the focus.
  int TabOrder() const { return tabOrder_; }
  bool CanFocus() const;

  QWidget* Widget() const { return widget_; }
  void SetParentWidget(QWidget* parent);

 protected:
  TControl(TComponent* owner, QWidget* widget, int tabOrder);

 private:
  QWidget* widget_;
  int tabOrder_;
  bool visible_ = true;
};
