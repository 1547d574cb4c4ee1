#pragma once

// Between the window's 8-bit texts (captions, edit boxes: text in the code page, which the
// number fields are parsed from) and Qt's strings. Messages, titles and other texts for people
// are UTF-8 and need no conversion. Only the GUI layer includes this.

#include <QString>
#include <string>

#include "platform/ole/CodePage.h"

inline QString ToQString(const std::string& ansi) {
  return QString::fromStdString(ole::AnsiToUtf8(ansi));
}

inline std::string FromQString(const QString& text) { return ole::Utf8ToAnsi(text.toStdString()); }
