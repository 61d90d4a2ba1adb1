// The program as users get it: no test mode, so nothing a test could switch on is even in the binary.
#include "desktop/host_impl.h"
#include "desktop/test_mode.h"

namespace desktop::detail {

bool read_test_switch() {
    return false;
}

void allow_automation(WebKitWebContext *) {}

bool run_test_command(const std::string &, const std::string &, reply &) {
    return false;
}

bool answer_dialog_under_test(const char *, const std::string &, reply &) {
    return false;
}

bool test_mode_enabled() noexcept {
    return false;
}

void record_opened_url(const std::string &) {}

}  // namespace desktop::detail
