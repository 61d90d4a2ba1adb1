// The host's own commands, those named "plugin:...": admitted by the capability list of window `main`, then
// answered here (dialogs, opener, events, application and window facts). Anything else the list admits is
// "not available on this platform".
#pragma once

#include "desktop/desktop.h"

#include <string>  // std::string

namespace desktop::detail {

// Throws (the JSON library's errors) when an argument has the wrong type; the bridge answers that as a rejection.
void run_plugin_command(const std::string & name, const std::string & args_json, reply r);

}  // namespace desktop::detail
