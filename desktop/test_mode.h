// The test mode: what lets the window tests drive window `main`. The program links the variant in which it is
// always off; only the test builds of the program link the real one (see docs/desktop.md, its test mode).
#pragma once

#include "desktop/desktop.h"

#include <webkit2/webkit2.h>

#include <string>  // std::string

namespace desktop::detail {

// Reads the switch once, at the start of run_app; the answer holds for the whole run.
[[nodiscard]] bool read_test_switch();

// Lets a WebDriver session drive the view; called at start-up when the switch is on.
void allow_automation(WebKitWebContext * context);

// Answers a test command; false when name is not one (or the test mode is off), leaving r untouched.
[[nodiscard]] bool run_test_command(const std::string & name, const std::string & args_json, reply & r);

// Logs a dialog call and answers it with the next injected answer; false when a real dialog must open.
[[nodiscard]] bool answer_dialog_under_test(const char * command, const std::string & args_json, reply & r);

}  // namespace desktop::detail
