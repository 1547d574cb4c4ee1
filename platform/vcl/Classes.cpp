#include "platform/vcl/Classes.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/ole/CodePage.h"
#include "base/ErrorText.h"

namespace {

void ReportToStandardError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", ProgramName().c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown error\n", ProgramName().c_str());
  }
}

std::map<std::string, TComponentFactory>& ComponentClasses() {
  // Built on the first call, so a registration object constructed during static initialisation
  // finds a live map whatever the order of the source files.
  static std::map<std::string, TComponentFactory> classes;
  return classes;
}

std::map<std::string, std::string_view>& Resources() {
  static std::map<std::string, std::string_view> resources;
  return resources;
}

}  // namespace

// Only the view is stored, so the bytes must outlive every lookup. A second registration under the
// same name replaces the first.
void RegisterResource(const std::string& name, std::string_view data) { Resources()[name] = data; }

std::string_view FindResource(const std::string& name) {
  const auto it = Resources().find(name);
  return it == Resources().end() ? std::string_view() : it->second;
}

void RegisterComponentClass(const std::string& className, TComponentFactory factory) {
  ComponentClasses()[className] = std::move(factory);
}

TComponentFactory FindComponentClass(const std::string& className) {
  const auto it = ComponentClasses().find(className);
  return it == ComponentClasses().end() ? TComponentFactory{} : it->second;
}

namespace {

std::string& ProgramNameStore() {
  static std::string name = program_invocation_short_name;
  return name;
}

}  // namespace

void SetProgramName(std::string name) { ProgramNameStore() = std::move(name); }

const std::string& ProgramName() { return ProgramNameStore(); }

void (*ApplicationHandleException)(std::exception_ptr) = ReportToStandardError;

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  // The owner keeps a plain pointer and later deletes it, so an owned component must come from new
  // unless it is destroyed before its owner.
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  // Owned components go first, newest first, while this one is still whole.
  while (!components_.empty()) delete components_.back();
  // This removal is what lets the loop above end when the owner is the one deleting: each delete
  // shortens the owner's list by one.
  if (owner_) std::erase(owner_->components_, this);
}

// Looks at directly owned components only, in creation order, and compares case-sensitively.
TComponent* TComponent::FindComponent(std::string_view name) const {
  for (TComponent* c : components_) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

bool TComponent::ReadProperty(const std::string&, const DfmValue&) { return false; }

std::string ErrorDisplayText(const std::string& message) {
  return base::ErrorDisplayText(message);
}

void DispatchEvent(const TNotifyEvent& handler, TObject* sender) {
  if (!handler) return;
  try {
    handler(sender);
  } catch (...) {
    ApplicationHandleException(std::current_exception());
  }
}

void ReadStoredProperties(TComponent& target, const DfmObject& stored,
                          const EventBinder& bindEvent) {
  for (const DfmProperty& p : stored.properties) {
    const std::string where = stored.name + "." + p.name;
    // The prefix counts only at position 0. OnClick = Button1Click goes to the binder, while
    // OnClick = 'x' is a string and goes to ReadProperty. Properties taken before a failure stay
    // applied.
    if (bindEvent && p.name.rfind("On", 0) == 0 && p.value.kind == DfmValue::Kind::Identifier) {
      switch (bindEvent(target, p.name, p.value.text)) {
        case EventBinding::Bound:
          break;
        case EventBinding::NoMethod:
          throw EReadError("Error reading " + where + ": method " + p.value.text + " not found");
        case EventBinding::NoEvent:
          throw EReadError("Error reading " + where + ": event " + p.name + " does not exist");
      }
    } else if (!target.ReadProperty(p.name, p.value)) {
      throw EReadError("Error reading " + where + ": property " + p.name +
                       " does not exist or has an invalid value");
    }
  }
}
