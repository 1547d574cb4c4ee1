#pragma once

// The message boxes of the GUI layer, for its own files: ShowMessage, the application's error
// display and the start-up error all show their text the same way.

#include <QMessageBox>
#include <QString>

// The application's title, for the caption of its boxes; empty before there is an application.
QString TitleText();

// A modal box with an OK button whose text is shown as it stands, never read as markup; a long
// unbroken token wraps inside the box, and what the user copies is the text itself.
void ShowBox(QMessageBox::Icon icon, const QString& title, const QString& text);
