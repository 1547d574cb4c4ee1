#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/ole/WideString.h"

namespace ole {

class IDispatch;

enum VarType : std::uint16_t {
  VT_EMPTY = 0,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
};

// Boolean values on the wire are 16 bits: all bits set for true.
constexpr std::int16_t VARIANT_TRUE = -1;
constexpr std::int16_t VARIANT_FALSE = 0;

// A tagged value as dispatch calls carry it. Numbers share one value field, as in the runtime's
// own layout, so a reader may take that field as whatever width it expects (see Bits()).
class Variant {
 public:
  Variant() = default;

  static Variant Bool(bool value);
  static Variant I2(std::int16_t value);
  static Variant I4(std::int32_t value);
  static Variant Bstr(WideString value);
  static Variant Dispatch(std::shared_ptr<IDispatch> value);
  // A raw variant for callers that need a value field that does not match its tag.
  static Variant Raw(VarType type, std::uint64_t bits);

  VarType Type() const { return type_; }
  // The shared value field of the number types.
  std::uint64_t Bits() const { return bits_; }
  const WideString& String() const { return string_; }
  const std::shared_ptr<IDispatch>& DispatchValue() const { return dispatch_; }

  friend bool operator==(const Variant&, const Variant&) = default;

 private:
  VarType type_ = VT_EMPTY;
  std::uint64_t bits_ = 0;
  WideString string_;
  std::shared_ptr<IDispatch> dispatch_;
};

// OleVariant is the name callers of a binding use for a variant value.
using OleVariant = Variant;

// A variant text made from 8-bit text through the ANSI code page, each byte one character, the
// length given explicitly so zero bytes stay characters.
Variant AnsiTextVariant(std::string_view bytes);

}  // namespace ole
