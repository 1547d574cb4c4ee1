/*
 * Wraps Qt widgets as components that a window's definition can create by class name and fill one
 * property at a time. Each constructor hands a new widget to TControl, which deletes it at the
 * end, and keeps a typed pointer to that same widget. A class's ReadProperty tries its own names
 * first and leaves the rest to TControl, where false means that nobody took the property.
 * Position, size and text live in the widget itself and are converted on the way in and out. A
 * label's link to another control waits for Loaded.
 */
#include "platform/vcl/StdCtrls.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <climits>

#include "platform/vcl/QtText.h"

namespace {

using Kind = DfmValue::Kind;

const ComponentClassRegistration<TCheckBox> checkBoxClass("TCheckBox");
const ComponentClassRegistration<TEdit> editClass("TEdit");
const ComponentClassRegistration<TButton> buttonClass("TButton");
const ComponentClassRegistration<TLabel> labelClass("TLabel");

bool IsString(const DfmValue& v) { return v.kind == Kind::String; }

}  // namespace

// Testing i + 1 against the size keeps an empty caption and a trailing '&' from reading past the
// end. "Save && &Close" skips the pair and gives 'C'.
char AcceleratorOf(const std::string& caption) {
  for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] != '&') return caption[i + 1];
    ++i;  // "&&" is a literal ampersand
  }
  return 0;
}

// ---- TControl

TControl::TControl(TComponent* owner, QWidget* widget, int tabOrder)
    : TComponent(owner), widget_(widget), tabOrder_(tabOrder) {}

// Deleting a widget also takes it off its Qt parent's list of children, so the parent will not
// delete it again.
TControl::~TControl() { delete widget_; }

bool TControl::ReadProperty(const std::string& name, const DfmValue& value) {
  // A control built with a negative tab order, as TLabel is, refuses TabOrder and so stays out of
  // the focus order.
  if (name == "TabOrder" && value.kind == Kind::Integer && tabOrder_ >= 0) {
    tabOrder_ = static_cast<int>(value.integer);
    return true;
  }
  if (name == "Visible" && value.kind == Kind::Identifier) {
    visible_ = value.text == "True";
    widget_->setVisible(visible_);
    return true;
  }
  if (value.kind != Kind::Integer) return false;
  const int n = static_cast<int>(value.integer);
  // Each property changes one number and takes the other three from the widget as it is now, so
  // the four may arrive in any order.
  if (name == "Left")
    SetBounds(n, Top(), Width(), Height());
  else if (name == "Top")
    SetBounds(Left(), n, Width(), Height());
  else if (name == "Width")
    SetBounds(Left(), Top(), n, Height());
  else if (name == "Height")
    SetBounds(Left(), Top(), Width(), n);
  else
    return false;
  return true;
}

bool TControl::SetEvent(const std::string&, TNotifyEvent) { return false; }

int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }

void TControl::SetBounds(int left, int top, int width, int height) {
  widget_->setGeometry(left, top, width, height);
}

bool TControl::CanFocus() const {
  // visible_ is asked instead of the widget, because Qt reports a widget as not visible until its
  // window is shown.
  return tabOrder_ >= 0 && visible_ && widget_->isEnabled() &&
         widget_->focusPolicy() != Qt::NoFocus;
}

void TControl::SetParentWidget(QWidget* parent) {
  // Qt moves a widget to the parent's corner and hides it when its parent changes, so the bounds
  // are saved first and the visibility is set again afterwards.
  const QRect bounds = widget_->geometry();
  widget_->setParent(parent);
  widget_->setGeometry(bounds);
  widget_->setVisible(visible_);
}

// ---- TCheckBox

TCheckBox::TCheckBox(TComponent* owner) : TControl(owner, new QCheckBox, 0) {
  box_ = static_cast<QCheckBox*>(Widget());
  box_->setTristate(false);
}

bool TCheckBox::ReadProperty(const std::string& name, const DfmValue& value) {
  if (name == "Caption" && IsString(value))
    SetCaption(value.text);
  else if (name == "Checked" && value.kind == Kind::Identifier)
    SetChecked(value.text == "True");
  else
    return TControl::ReadProperty(name, value);
  return true;
}

bool TCheckBox::Checked() const { return box_->isChecked(); }
void TCheckBox::SetChecked(bool checked) { box_->setChecked(checked); }
std::string TCheckBox::Caption() const { return FromQString(box_->text()); }
void TCheckBox::SetCaption(const std::string& caption) { box_->setText(ToQString(caption)); }

// ---- TEdit

TEdit::TEdit(TComponent* owner) : TControl(owner, new QLineEdit, 0) {
  edit_ = static_cast<QLineEdit*>(Widget());
  edit_->setMaxLength(INT_MAX);  // no length limit
}

bool TEdit::ReadProperty(const std::string& name, const DfmValue& value) {
  if (name == "Text" && IsString(value))
    SetText(value.text);
  else
    return TControl::ReadProperty(name, value);
  return true;
}

std::string TEdit::Text() const { return FromQString(edit_->text()); }
void TEdit::SetText(const std::string& text) { edit_->setText(ToQString(text)); }

// ---- TButton

TButton::TButton(TComponent* owner) : TControl(owner, new QPushButton, 0) {
  button_ = static_cast<QPushButton*>(Widget());
  // Enter presses the button only while it has the focus, as the space bar does; it is never
  // the window's default button, so Enter elsewhere and Escape leave it alone.
  button_->setAutoDefault(true);
  button_->setDefault(false);
  // The connection belongs to button_ and ends with it. As TControl's destructor deletes the
  // button, the captured pointer is not called after that.
  QObject::connect(button_, &QPushButton::clicked, [this] { Click(); });
}

bool TButton::ReadProperty(const std::string& name, const DfmValue& value) {
  if (name == "Caption" && IsString(value))
    SetCaption(value.text);
  else
    return TControl::ReadProperty(name, value);
  return true;
}

// There is one slot: a second OnClick replaces the first.
bool TButton::SetEvent(const std::string& name, TNotifyEvent handler) {
  if (name != "OnClick") return false;
  onClick_ = std::move(handler);
  return true;
}

std::string TButton::Caption() const { return FromQString(button_->text()); }
void TButton::SetCaption(const std::string& caption) { button_->setText(ToQString(caption)); }

void TButton::Click() {
  // Errors stop here: they must not travel into Qt's event loop.
  DispatchEvent(onClick_, this);
}

// ---- TLabel

TLabel::TLabel(TComponent* owner) : TControl(owner, new QLabel, -1) {
  label_ = static_cast<QLabel*>(Widget());
  // Without this Qt guesses the format, and a caption that looks like markup would be rendered
  // instead of shown as written.
  label_->setTextFormat(Qt::PlainText);
  label_->setFocusPolicy(Qt::NoFocus);
}

bool TLabel::ReadProperty(const std::string& name, const DfmValue& value) {
  if (name == "Caption" && IsString(value))
    SetCaption(value.text);
  else if (name == "FocusControl" && value.kind == Kind::Identifier)
    focusControlName_ = value.text;
  else
    return TControl::ReadProperty(name, value);
  return true;
}

// Runs once the components exist, since the definition may name a control that is created after
// the label.
void TLabel::Loaded() {
  if (focusControlName_.empty()) return;
  // The cast also gives null for a component that is not a TControl, so a wrong type raises the
  // same error as an unknown name.
  focusControl_ =
      Owner() ? dynamic_cast<TControl*>(Owner()->FindComponent(focusControlName_)) : nullptr;
  if (!focusControl_) {
    throw EComponentError("Label " + Name() + " names " + focusControlName_ +
                          " as its control, but the window has no such control");
  }
  // The buddy link is what tells assistive technology that this label names that control.
  label_->setBuddy(focusControl_->Widget());
}

// SetCaption does not call this, so it has to run again after the caption or the font changes.
void TLabel::AdjustSize() {
  const QSize size = label_->sizeHint();
  SetBounds(Left(), Top(), size.width(), size.height());
}

std::string TLabel::Caption() const { return FromQString(label_->text()); }
void TLabel::SetCaption(const std::string& caption) { label_->setText(ToQString(caption)); }
