#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// The four outputs of a board, the one value every face and the remembered state speak of.
// Kept as four bits, output 1 in bit 0 up to output 4 in bit 3 (the order the state files and
// the pulse journal write as "1010", output 1 first); the frame's mask has its own order
// (Mask). Every frame carries all four, so this is the whole of what a board can be told.
class Outputs {
 public:
  static constexpr int kCount = 4;

  constexpr Outputs() = default;
  // Output 1 first, as the window's four boxes read.
  constexpr Outputs(bool o1, bool o2, bool o3, bool o4) : Outputs(Of(o1, o2, o3, o4)) {}
  // Bits above output 4 are dropped.
  static constexpr Outputs FromBits(unsigned bits) {
    return Outputs(static_cast<std::uint8_t>(bits & 0x0F));
  }
  static constexpr Outputs All() { return FromBits(0x0F); }
  // Output 1 to 4 alone.
  static constexpr Outputs Only(int output) { return FromBits(1u << (output - 1)); }
  static constexpr Outputs Of(bool o1, bool o2, bool o3, bool o4) {
    return FromBits((o1 ? 1u : 0u) | (o2 ? 2u : 0u) | (o3 ? 4u : 0u) | (o4 ? 8u : 0u));
  }
  static constexpr Outputs Of(const std::array<bool, 4>& on) {
    return Of(on[0], on[1], on[2], on[3]);
  }
  // Exactly four characters '0' or '1', output 1 first; anything else gives nothing.
  static std::optional<Outputs> Parse(std::string_view text);

  constexpr std::uint8_t Bits() const { return bits_; }
  constexpr bool IsOn(int output) const { return (bits_ >> (output - 1)) & 1u; }
  constexpr bool None() const { return bits_ == 0; }
  // The frame's mask byte: output 1 in bit 7 down to output 4 in bit 4; bits 3 to 0 stay 0.
  constexpr std::uint8_t Mask() const {
    return static_cast<std::uint8_t>(((bits_ & 1u) << 7) | ((bits_ & 2u) << 5) |
                                     ((bits_ & 4u) << 3) | ((bits_ & 8u) << 1));
  }
  // The outputs a mask byte carries (its low four bits are ignored).
  static constexpr Outputs FromMask(std::uint8_t mask) {
    return Of(mask & 0x80, mask & 0x40, mask & 0x20, mask & 0x10);
  }
  // "1010": output 1 and 3 on, output 1 first.
  std::string Text() const;

  constexpr Outputs operator|(Outputs o) const { return FromBits(bits_ | o.bits_); }
  constexpr Outputs operator&(Outputs o) const { return FromBits(bits_ & o.bits_); }
  constexpr Outputs operator^(Outputs o) const { return FromBits(bits_ ^ o.bits_); }
  constexpr Outputs operator~() const { return FromBits(~bits_ & 0x0Fu); }
  constexpr Outputs& operator|=(Outputs o) { return *this = *this | o; }
  friend constexpr bool operator==(Outputs, Outputs) = default;

 private:
  constexpr explicit Outputs(std::uint8_t bits) : bits_(bits) {}
  std::uint8_t bits_ = 0;
};

// What a per-output command does to the outputs it names; the others stay as remembered.
enum class Change { kOn, kOff, kToggle };

// The outputs a per-output command sends: `selected` switched by `change`, the rest of `current`
// as it is.
Outputs Apply(Change change, Outputs current, Outputs selected);

// What a pulse sends when its wait is over. `before` is the state the pulse started from,
// `pulsed` what its first frame carried, `now` the state remembered at the end of the wait.
// Each selected output goes back to where it was before, unless another command switched it
// meanwhile (it no longer is as the pulse left it): then it stays as it now is, like every
// output the pulse did not name.
Outputs SwitchBack(Outputs selected, Outputs before, Outputs pulsed, Outputs now);

}  // namespace relay
