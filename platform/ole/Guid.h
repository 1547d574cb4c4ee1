#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ole {

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  friend bool operator==(const GUID&, const GUID&) = default;
  friend auto operator<=>(const GUID&, const GUID&) = default;
};

// The all-zero identifier, passed where a call wants "no interface identifier".
inline constexpr GUID GUID_NULL{};

// Reads the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; the braces may be left out.
std::optional<GUID> ParseGuid(std::string_view text);
// Throws std::invalid_argument; for identifiers written in the source.
GUID GuidFromString(std::string_view text);
// The registry form, braces included, in upper case.
std::string GuidToString(const GUID& guid);

}  // namespace ole
