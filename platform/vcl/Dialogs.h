#pragma once

#include <string>

// Shows a text in a modal dialog with an OK button, captioned with the application's title,
// and returns once the user dismissed it.
void ShowMessage(const std::string& text);
