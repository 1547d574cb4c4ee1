#pragma once

#include <string>
#include <utility>

namespace ole {

// A 16-bit text that, like the runtime's strings, can be null: a null string and an empty one
// are different values on a dispatch call, although both have no characters.
class WideString {
 public:
  WideString() = default;  // null
  explicit WideString(std::u16string text) : text_(std::move(text)), null_(false) {}

  static WideString Null() { return WideString(); }

  bool IsNull() const { return null_; }
  const std::u16string& Text() const { return text_; }
  std::size_t Length() const { return text_.size(); }

  friend bool operator==(const WideString&, const WideString&) = default;

 private:
  std::u16string text_;
  bool null_ = true;
};

}  // namespace ole
