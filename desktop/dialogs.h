// The native dialogs behind plugin:dialog|open, |save and |message. Each answers its reply when the user closes it;
// under test, an injected answer stands in for the dialog.
#pragma once

#include "desktop/desktop.h"

#include <gtk/gtk.h>

#include <string>  // std::string

namespace desktop::detail {

// A file dialog (save, or open a file or a folder) set up from the page's options; answers the chosen path(s) or null.
void show_file_dialog(bool save, const char * command, const std::string & args_json, reply r);
// A message box with one button; answers true once it is closed.
void show_message_dialog(const std::string & args_json, reply r);

// The file dialog on screen, or null.
[[nodiscard]] GtkFileChooserNative * shown_file_dialog() noexcept;

}  // namespace desktop::detail
