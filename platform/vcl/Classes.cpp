#include "platform/vcl/Classes.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

void ReportToStandardError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vostem: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vostem: unknown error\n");
  }
}

std::map<std::string, TComponentFactory>& ComponentClasses() {
  static std::map<std::string, TComponentFactory> classes;
  return classes;
}

std::map<std::string, std::string_view>& Resources() {
  static std::map<std::string, std::string_view> resources;
  return resources;
}

}  // namespace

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

void (*ApplicationHandleException)(std::exception_ptr) = ReportToStandardError;

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  // Owned components go first, newest first, while this one is still whole.
  while (!components_.empty()) delete components_.back();
  if (owner_) std::erase(owner_->components_, this);
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  for (TComponent* c : components_) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

bool TComponent::ReadProperty(const std::string&, const DfmValue&) { return false; }

std::string ErrorDisplayText(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

void DispatchEvent(const TNotifyEvent& handler, TObject* sender) {
  if (!handler) return;
  try {
    handler(sender);
  } catch (...) {
    ApplicationHandleException(std::current_exception());
  }
}
