// Per-user folders from the XDG variables, read afresh at every call (GLib caches its first answer).
#include "desktop/folders.h"

#include "support/os_error.h"

#include <cerrno>    // errno
#include <cstdlib>   // std::getenv
#include <unistd.h>  // readlink

namespace desktop {

namespace {

// The value of an XDG variable when it is an absolute path; the XDG rules say a relative one is to be ignored.
const char * absolute_env(const char * name) {
    const char * v = std::getenv(name);
    return (v != nullptr && v[0] == '/') ? v : nullptr;
}

path_result home_dir() {
    const char * home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return std::unexpected(std::string("cannot resolve the home folder: HOME is not set"));
    }
    if (home[0] != '/') {
        return std::unexpected(std::string("cannot resolve the home folder: HOME is not an absolute path"));
    }
    return std::filesystem::path(home);
}

path_result xdg_base(const char * variable, const char * default_under_home) {
    if (const char * v = absolute_env(variable)) {
        return std::filesystem::path(v);
    }
    auto home = home_dir();
    if (!home) {
        return std::unexpected(home.error());
    }
    return *home / default_under_home;
}

path_result app_folder(const char * variable, const char * default_under_home) {
    auto base = xdg_base(variable, default_under_home);
    if (!base) {
        return base;
    }
    return *base / app_identifier;
}

}  // namespace

path_result config_dir() {
    return app_folder("XDG_CONFIG_HOME", ".config");
}
path_result data_dir() {
    return app_folder("XDG_DATA_HOME", ".local/share");
}
path_result cache_dir() {
    return app_folder("XDG_CACHE_HOME", ".cache");
}
path_result user_config_base() {
    return xdg_base("XDG_CONFIG_HOME", ".config");
}

path_result executable_dir() {
    char          buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return std::unexpected("cannot resolve the program's folder: " + support::os_error_message(errno));
    }
    buf[n] = '\0';
    return std::filesystem::path(buf).parent_path();
}

}  // namespace desktop
