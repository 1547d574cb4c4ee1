#pragma once

// Between the program's 8-bit text and Qt's strings. Only the GUI layer includes this.

#include <QString>
#include <string>

#include "platform/ole/CodePage.h"

inline QString ToQString(const std::string& ansi) {
  return QString::fromStdString(ole::AnsiToUtf8(ansi));
}

inline std::string FromQString(const QString& text) { return ole::Utf8ToAnsi(text.toStdString()); }
