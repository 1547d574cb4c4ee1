/*
 * Builds tagged values. Numbers go through Raw, which stores tag and bits unchecked; text and
 * objects fill their own members and leave the shared bits zero.
 */
#include "platform/ole/Variant.h"

#include "platform/ole/CodePage.h"

namespace ole {

Variant Variant::Bool(bool value) {
  // Narrowing to unsigned 16 bits first makes true 0xFFFF; widening -1 directly would set all 64
  // bits.
  return Raw(VT_BOOL, static_cast<std::uint16_t>(value ? VARIANT_TRUE : VARIANT_FALSE));
}

Variant Variant::I2(std::int16_t value) { return Raw(VT_I2, static_cast<std::uint16_t>(value)); }

Variant Variant::I4(std::int32_t value) { return Raw(VT_I4, static_cast<std::uint32_t>(value)); }

Variant Variant::Bstr(WideString value) {
  Variant v;
  v.type_ = VT_BSTR;
  v.string_ = std::move(value);
  return v;
}

Variant Variant::Dispatch(std::shared_ptr<IDispatch> value) {
  Variant v;
  v.type_ = VT_DISPATCH;
  v.dispatch_ = std::move(value);
  return v;
}

Variant Variant::Raw(VarType type, std::uint64_t bits) {
  Variant v;
  v.type_ = type;
  v.bits_ = bits;
  return v;
}

Variant AnsiTextVariant(std::string_view bytes) {
  return Variant::Bstr(WideString(AnsiToWide(bytes)));
}

}  // namespace ole
