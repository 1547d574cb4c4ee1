#include "platform/vcl/Forms.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/vcl/QtText.h"
#include "platform/vcl/StdCtrls.h"

namespace {

using Kind = DfmValue::Kind;

// Rounds like the scaling of positions always has: half away from zero.
int Scale(int value, int numerator, int denominator) {
  return static_cast<int>(std::lround(static_cast<double>(value) * numerator / denominator));
}

// The definition's font first. The classic Windows dialog fonts are rare on Linux, and the
// usual sans-serif there is wider: the captions, laid out for the classic font, would be cut
// off. So a font made to the same widths comes next, and the desktop's sans-serif last.
QStringList FontCandidates(const QString& named) {
  QStringList candidates{named};
  if (named.compare(QLatin1String("MS Sans Serif"), Qt::CaseInsensitive) == 0) {
    candidates << QStringLiteral("Microsoft Sans Serif") << QStringLiteral("Liberation Sans")
               << QStringLiteral("Arimo");
  }
  return candidates;
}

}  // namespace

// The window of a TForm: scrolls its client area and passes keys the focused control does not
// take as text on to the window's accelerators.
class TFormWindow : public QScrollArea {
 public:
  explicit TFormWindow(TForm* form) : form_(form) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      const auto mods = key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
      // This filter watches the form's controls that take no text, and, as every scroll area
      // does, its own client area: that one is left to the base class.
      if (watched != widget() && mods == Qt::NoModifier && key->text().size() == 1 &&
          key->text()[0].isLetterOrNumber()) {
        return form_->HandleDialogChar(key->text()[0].toUpper().unicode());
      }
    }
    return QScrollArea::eventFilter(watched, event);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QScrollArea::showEvent(event);
    form_->ApplyOuterSize();
  }
  // The frame comes later than the window: an X11 window manager reparents the window into its
  // frame after it is mapped, and Qt's Wayland plugin makes its own decorations once the
  // compositor has configured the surface. Either way the window moves then, so the outer size
  // is set again for the frame it now has.
  void moveEvent(QMoveEvent* event) override {
    QScrollArea::moveEvent(event);
    form_->ApplyOuterSize();
  }

 private:
  TForm* form_;
};

// ---- TForm

TForm::TForm(TComponent* owner) : TComponent(owner) {
  window_ = new TFormWindow(this);
  client_ = new QWidget;
  window_->setWidget(client_);
  window_->setWidgetResizable(false);
  window_->setFrameShape(QFrame::NoFrame);
  window_->setFocusPolicy(Qt::NoFocus);
  window_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  window_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  // Close box and window menu only: no minimize, maximize or help button.
  window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
}

TForm::~TForm() {
  // The components go first (TComponent's destructor would do it after the window is gone).
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
  delete window_;
}

QWidget* TForm::Window() const { return window_; }
QWidget* TForm::ClientArea() const { return client_; }
std::string TForm::Caption() const { return FromQString(window_->windowTitle()); }

bool TForm::ReadProperty(const std::string& name, const DfmValue& value) {
  const int n = static_cast<int>(value.integer);
  const bool integer = value.kind == Kind::Integer;
  if (name == "Caption" && value.kind == Kind::String)
    window_->setWindowTitle(ToQString(value.text));
  else if (name == "Left" && integer)
    left_ = n;
  else if (name == "Top" && integer)
    top_ = n;
  else if (name == "Width" && integer)
    outerWidth_ = n;
  else if (name == "Height" && integer)
    outerHeight_ = n;
  else if (name == "PixelsPerInch" && integer && n > 0)
    pixelsPerInch_ = n;
  else if (name == "TextHeight" && integer && n > 0)
    designTextHeight_ = n;
  else if (name == "Font.Height" && integer && n != 0)
    fontHeight_ = n;
  else if (name == "Font.Name" && value.kind == Kind::String)
    fontName_ = value.text;
  // The window's look is fixed by this class; these say what it is and are checked for sense.
  else if (name == "BorderStyle" && value.kind == Kind::Identifier)
    return value.text == "bsSizeToolWin";
  else if (name == "BorderIcons" && value.kind == Kind::Set)
    return value.set == std::vector<std::string>{"biSystemMenu"};
  else if (name == "Font.Charset" && value.kind == Kind::Identifier)
    return value.text == "DEFAULT_CHARSET";
  else if (name == "Font.Color" && value.kind == Kind::Identifier)
    return value.text == "clWindowText";
  else if (name == "Font.Style" && value.kind == Kind::Set)
    return value.set.empty();
  else
    return false;
  return true;
}

void TForm::ReadDefinitionText(const std::string& className,
                               const std::function<TNotifyEvent(const std::string&)>& findMethod) {
  const std::string_view text = FindResource(className);
  if (text.empty()) throw EReadError("The window definition of " + className + " is missing");
  const DfmObject root = ParseDefinition(text);
  if (root.className != className) {
    throw EReadError("The window definition is for " + root.className + ", not " + className);
  }
  SetName(root.name);
  const EventBinder bindEvent = [&](TComponent& target, const std::string& event,
                                    const std::string& method) {
    TNotifyEvent handler = findMethod(method);
    if (!handler) return EventBinding::NoMethod;
    auto* control = dynamic_cast<TControl*>(&target);
    if (!control || !control->SetEvent(event, std::move(handler))) return EventBinding::NoEvent;
    return EventBinding::Bound;
  };
  ReadStoredProperties(*this, root, bindEvent);
  for (const DfmObject& child : root.children) {
    if (!child.children.empty()) throw EReadError(child.name + " cannot hold other components");
    const TComponentFactory factory = FindComponentClass(child.className);
    if (!factory) throw EReadError("Class " + child.className + " not found");
    if (FindComponent(child.name))
      throw EReadError("A component named " + child.name + " already exists");
    TComponent* component = factory(this);
    component->SetName(child.name);
    if (auto* control = dynamic_cast<TControl*>(component)) control->SetParentWidget(client_);
    ReadStoredProperties(*component, child, bindEvent);
  }
}

void TForm::BindField(const std::string& name, const char* typeName,
                      const std::function<bool(TComponent*)>& bind) {
  TComponent* component = FindComponent(name);
  if (!component) {
    throw EComponentError("Field " + name + " has no component in the window definition");
  }
  if (!bind(component)) {
    throw EComponentError(std::string("Field ") + name + " is a " + typeName +
                          ", but the window definition makes it a " + component->ClassName());
  }
}

void TForm::FinishLoading() {
  for (int i = 0; i < ComponentCount(); ++i) Components(i)->Loaded();

  // The screen's density reaches the window in two parts. Qt multiplies every size, the
  // window's and the font's alike, by the screen's device pixel ratio; what it leaves to the
  // program is the logical density (96 unless a setting such as Xft.dpi, QT_FONT_DPI or a
  // rounded scale factor leaves a remainder). So the font is scaled by the logical density, and
  // the window's outer size, which the definition gives in the screen's own pixels, is divided
  // by the ratio (see ApplyOuterSize). Without any screen the stored density stands.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int dpi = screen ? qRound(screen->logicalDotsPerInch()) : pixelsPerInch_;
  pixelRatio_ = screen ? screen->devicePixelRatio() : 1.0;

  // The font: the named one where the machine has it, else the desktop's sans-serif, at the
  // pixel height the definition gives, scaled for this screen's density.
  int pixels = std::abs(fontHeight_);
  if (dpi != pixelsPerInch_) pixels = Scale(pixels, dpi, pixelsPerInch_);
  QFont font;
  font.setStyleHint(QFont::SansSerif);
  font.setFamily(QStringLiteral("sans-serif"));
  const QStringList installed = QFontDatabase::families();
  for (const QString& family : FontCandidates(ToQString(fontName_))) {
    if (installed.contains(family, Qt::CaseInsensitive)) {
      font.setFamily(family);
      break;
    }
  }
  font.setPixelSize(std::max(1, pixels));
  window_->setFont(font);

  // Positions were laid out for a text height; a font that comes out taller or shorter moves
  // and sizes every control in proportion. The window's own size stays.
  // Measured as the classic toolkit measures it, each of ascent and descent rounded up, so a
  // font of the same metrics as the design font keeps the design's positions exactly.
  const QFontMetricsF metrics(font);
  actualTextHeight_ = static_cast<int>(std::ceil(metrics.ascent()) + std::ceil(metrics.descent()));
  const bool rescale = actualTextHeight_ != designTextHeight_;
  int right = 0, bottom = 0, left = INT_MAX, top = INT_MAX;
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* control = dynamic_cast<TControl*>(Components(i));
    if (!control) continue;
    if (rescale) {
      control->SetBounds(Scale(control->Left(), actualTextHeight_, designTextHeight_),
                         Scale(control->Top(), actualTextHeight_, designTextHeight_),
                         Scale(control->Width(), actualTextHeight_, designTextHeight_),
                         Scale(control->Height(), actualTextHeight_, designTextHeight_));
    }
    if (auto* label = dynamic_cast<TLabel*>(control)) label->AdjustSize();
    if (control->Visible()) {
      right = std::max(right, control->Left() + control->Width());
      bottom = std::max(bottom, control->Top() + control->Height());
      left = std::min(left, control->Left());
      top = std::min(top, control->Top());
    }
    // Keys a control does not take as text can press another control's accelerator.
    if (!qobject_cast<QLineEdit*>(control->Widget()))
      control->Widget()->installEventFilter(window_);
  }
  // The client area is exactly as large as the controls need; the scroll bars show when the
  // window is smaller than that.
  client_->resize(right, bottom);
  // The smallest window that shows them all keeps the definition's margin on the left and top
  // on the right and bottom as well.
  if (right > 0 && bottom > 0) {
    neededWidth_ = right + left;
    neededHeight_ = bottom + top;
  }

  const std::vector<TControl*> order = TabOrderList();
  for (std::size_t i = 1; i < order.size(); ++i) {
    QWidget::setTabOrder(order[i - 1]->Widget(), order[i]->Widget());
  }
  // Whichever control comes first in tab order has the focus when the window first activates.
  if (!order.empty()) order.front()->Widget()->setFocus(Qt::OtherFocusReason);

  window_->move(qRound(left_ / pixelRatio_), qRound(top_ / pixelRatio_));
  window_->resize(std::max(qRound(outerWidth_ / pixelRatio_), neededWidth_),
                  std::max(qRound(outerHeight_ / pixelRatio_), neededHeight_));
}

std::vector<TControl*> TForm::TabOrderList() const {
  std::vector<TControl*> order;
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* control = dynamic_cast<TControl*>(Components(i));
    if (control && control->CanFocus()) order.push_back(control);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](TControl* a, TControl* b) { return a->TabOrder() < b->TabOrder(); });
  return order;
}

void TForm::ApplyOuterSize() {
  if (!window_->isVisible()) return;
  // The definition gives the outer size, frame included, and Qt sizes the inside: the frame is
  // what the platform reports around the window now, nothing assumed. Where the rest leaves
  // too little room for the controls, the window grows as far as they need and no further.
  const QSize frame = window_->frameGeometry().size() - window_->geometry().size();
  if (sized_) {
    // Sized for this frame already; or resized since by the user or the desktop, whose size
    // stands.
    if (frame == QSize(frameWidth_, frameHeight_)) return;
    if (window_->size() != QSize(sizedWidth_, sizedHeight_)) return;
  }
  sized_ = true;
  frameWidth_ = frame.width();
  frameHeight_ = frame.height();
  sizedWidth_ = std::max(qRound(outerWidth_ / pixelRatio_) - frameWidth_, neededWidth_);
  sizedHeight_ = std::max(qRound(outerHeight_ / pixelRatio_) - frameHeight_, neededHeight_);
  window_->resize(sizedWidth_, sizedHeight_);
}

bool TForm::HandleDialogChar(int key) {
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* control = dynamic_cast<TControl*>(Components(i));
    auto* button = control ? qobject_cast<QAbstractButton*>(control->Widget()) : nullptr;
    if (!button || !button->isVisible() || !button->isEnabled()) continue;
    const char accelerator = AcceleratorOf(FromQString(button->text()));
    if (accelerator && QChar(accelerator).toUpper().unicode() == key) {
      button->click();
      return true;
    }
  }
  return false;
}

void TForm::Show() { window_->show(); }
void TForm::Close() { window_->close(); }
