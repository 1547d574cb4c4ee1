#pragma once

#include <string>

namespace base {

// How an error's description becomes the sentence a person is shown, by the window's error box
// and by the programs without a window alike: one rule, so the faces can never disagree.

// Drops every trailing character up to code 32 and every trailing full stop, so that the
// display can add exactly one full stop. Safe on UTF-8: every byte of a longer sequence is above
// 127, so only whole ASCII characters are dropped.
std::string TrimMessage(std::string message);

// The message as the default error display shows it: a full stop is added when its last
// character comes after '.' in the character set, as a sentence without one does.
std::string ErrorDisplayText(const std::string& message);

}  // namespace base
