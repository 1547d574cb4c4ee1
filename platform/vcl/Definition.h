#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ole/Exception.h"

// The window definition: a text file of nested objects and their properties, read at start-up.
//
//   object FrmMain: TFrmMain
//     Caption = 'Vostem'
//     BorderIcons = [biSystemMenu]
//     object Button1: TButton
//       OnClick = Button1Click
//     end
//   end
//
// Values are integers, quoted strings ('it''s', #13#10, joined with +), identifiers, sets of
// identifiers in brackets and byte blocks of hex digits in braces.

class EReadError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EReadError"; }
};

struct DfmValue {
  enum class Kind { Integer, String, Identifier, Set, Binary };
  Kind kind = Kind::Integer;
  std::int64_t integer = 0;
  std::string text;                 // String: 8-bit text; Identifier: the name
  std::vector<std::string> set;     // Set: the names in brackets
  std::vector<std::uint8_t> bytes;  // Binary
};

struct DfmProperty {
  std::string name;  // dotted names such as Font.Height stay whole
  DfmValue value;
  int line = 0;
};

struct DfmObject {
  std::string name;
  std::string className;
  std::vector<DfmProperty> properties;
  std::vector<DfmObject> children;
  int line = 0;
};

// Throws EReadError naming the line and what is wrong.
DfmObject ParseDefinition(std::string_view text);
