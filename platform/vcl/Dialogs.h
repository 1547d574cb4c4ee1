#pragma once

#include <string>

// Shows a text in a modal dialog with an OK button, captioned with the application's title,
// and returns once the user dismissed it. The text is UTF-8, like every message for people.
void ShowMessage(const std::string& text);
