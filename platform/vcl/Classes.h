#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/Definition.h"

class TObject {
 public:
  virtual ~TObject() = default;
  virtual const char* ClassName() const { return "TObject"; }
};

using TNotifyEvent = std::function<void(TObject* sender)>;

class EComponentError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EComponentError"; }
};

// A named part of a window. A component belongs to its owner, which destroys it, and can take
// its properties from the window definition.
class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const char* ClassName() const override { return "TComponent"; }

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const {
    return components_.at(static_cast<std::size_t>(index));
  }
  TComponent* FindComponent(std::string_view name) const;

  // Takes one property from the window definition. Returns false when the component has no
  // property of that name; the reader reports that as an error.
  virtual bool ReadProperty(const std::string& name, const DfmValue& value);
  // Called once the whole definition has been read.
  virtual void Loaded() {}

 private:
  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;
};

// Component classes the definition reader can create by class name.
using TComponentFactory = std::function<TComponent*(TComponent* owner)>;
void RegisterComponentClass(const std::string& className, TComponentFactory factory);
// Null when no class of that name is registered.
TComponentFactory FindComponentClass(const std::string& className);

template <class T>
struct ComponentClassRegistration {
  explicit ComponentClassRegistration(const std::string& className) {
    RegisterComponentClass(className, [](TComponent* owner) { return new T(owner); });
  }
};

// How a definition reader binds an event property (OnClick = Button1Click) to its handler.
enum class EventBinding { Bound, NoMethod, NoEvent };
using EventBinder = std::function<EventBinding(TComponent& target, const std::string& event,
                                               const std::string& method)>;

// Reads a stored object's properties into `target`, raising EReadError ("Error reading
// Button1.Caption: ...") at the first it cannot take. With a binder, properties named On...
// that name a method go to it; without one (a component read outside its window) every
// property goes to ReadProperty.
void ReadStoredProperties(TComponent& target, const DfmObject& stored,
                          const EventBinder& bindEvent = {});

// Creates the component `name` of the window definition stored under `formClass` as a T owned
// by `owner`, named and with its stored properties, as the window itself would have it; null
// when the definition has no component of that name. For programs that use one of a window's
// components without the window.
template <class T>
T* MakeStoredComponent(TComponent& owner, const std::string& formClass, const std::string& name);

// Data compiled into the program under a name, such as a window definition or an icon.
void RegisterResource(const std::string& name, std::string_view data);
// Empty when there is no resource of that name.
std::string_view FindResource(const std::string& name);

struct ResourceRegistration {
  ResourceRegistration(const std::string& name, std::string_view data) {
    RegisterResource(name, data);
  }
};

// The name the program's lines on standard error begin with ("vostem: ..."). The program that
// runs sets it (RunProgram: the name it was started as); until then it is the process's own.
void SetProgramName(std::string name);
const std::string& ProgramName();

// Where an error raised by an event handler goes: the application's default error display once
// one exists, standard error before. Called from inside a catch block.
extern void (*ApplicationHandleException)(std::exception_ptr error);

// The default error display's text: the message, with a full stop added when it is not empty
// and its last character (not byte: the message is UTF-8) comes after the full stop. Programs
// without windows that report the same errors (vostemctl) print this text, so the two say the
// same.
std::string ErrorDisplayText(const std::string& message);

// Installs a handler for the length of a scope and puts the earlier one back when it ends, so
// that no handler outlives what it uses.
class ExceptionHandlerScope {
 public:
  explicit ExceptionHandlerScope(void (*handler)(std::exception_ptr))
      : previous_(ApplicationHandleException) {
    ApplicationHandleException = handler;
  }
  ~ExceptionHandlerScope() { ApplicationHandleException = previous_; }
  ExceptionHandlerScope(const ExceptionHandlerScope&) = delete;
  ExceptionHandlerScope& operator=(const ExceptionHandlerScope&) = delete;

 private:
  void (*previous_)(std::exception_ptr);
};

// Runs a handler and passes any error it raises to ApplicationHandleException: errors must not
// travel up into the code that delivered the event.
void DispatchEvent(const TNotifyEvent& handler, TObject* sender);

template <class T>
T* MakeStoredComponent(TComponent& owner, const std::string& formClass, const std::string& name) {
  const DfmObject form = ParseDefinition(FindResource(formClass));
  for (const DfmObject& stored : form.children) {
    if (stored.name != name) continue;
    auto* component = new T(&owner);
    component->SetName(stored.name);
    ReadStoredProperties(*component, stored);
    return component;
  }
  return nullptr;
}
