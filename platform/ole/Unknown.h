#pragma once

#include <memory>
#include <type_traits>

#include "platform/ole/Guid.h"
#include "platform/ole/Types.h"

namespace ole {

// The root of every interface. Lifetime is shared ownership (std::shared_ptr) rather than
// counted references by hand; an object answers for each interface it has by its identifier.
// Interfaces derive from it virtually so that one object can carry several of them.
class IUnknown : public std::enable_shared_from_this<IUnknown> {
 public:
  static constexpr GUID IID{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  virtual ~IUnknown() = default;
  virtual HRESULT QueryInterface(const GUID& iid, std::shared_ptr<IUnknown>& out) = 0;
};

// Typed query: the interface I of obj, or null when the object does not have it.
template <class I>
std::shared_ptr<I> Query(const std::shared_ptr<IUnknown>& obj) {
  if (!obj) return nullptr;
  std::shared_ptr<IUnknown> found;
  if (Failed(obj->QueryInterface(I::IID, found))) return nullptr;
  return std::dynamic_pointer_cast<I>(found);
}

// For implementations: answers the query when `self` has interface I.
template <class I, class Self>
bool AnswerQuery(Self* self, const GUID& iid, std::shared_ptr<IUnknown>& out) {
  static_assert(std::is_base_of_v<I, Self>);
  if (iid != I::IID) return false;
  out = self->shared_from_this();
  return true;
}

}  // namespace ole
