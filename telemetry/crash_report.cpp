// Crash reports: redaction, the call stack, and publishing crash-pending.json without ever replacing a report
// that is already waiting.
#include "crash_report.h"

#include "process_state.h"
#include "support/fatal.h"
#include "support/text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace telemetry::detail {

// Turns a fatal failure into one JSON file in the data folder. Two ways lead in: fatal() calls
// crash_hook, and std::terminate calls on_terminate. Both end in write_crash_report, which
// captures the stack, has make_crash_report redact and cut the texts, and hands the result to
// publish_crash_report. Threads share the saved terminate handler and the file itself, whose
// existence decides without a lock which report stays. Exceptions are swallowed along the way,
// because this code runs while the program is already failing.
static constexpr const char * crash_file_name = "crash-pending.json";

// The value of an environment variable that may be used for redaction, or nullopt.
static std::optional<std::string> redaction_value(const char * name, std::size_t min_bytes) {
    const char * value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(value);
    // A very short value would match unrelated text: with a minimum of 4, the three-byte profile
    // "C:\" is skipped, so ordinary paths on that drive stay readable.
    if (text.size() < min_bytes || !support::is_valid_utf8(text)) {
        return std::nullopt;
    }
    // Copied, because a later change of the environment may invalidate the pointer that getenv
    // returned.
    return std::string(text);
}

std::string redact_user_paths(std::string_view text) {
    std::string result(text);
    // The home folder must go before the user name. With HOME=/home/carol and USER=carol,
    // "/home/carol/a.png" becomes "~/a.png"; the other order would give "/home/~/a.png", which the
    // home folder no longer matches.
    for (const char * name : {"USERPROFILE", "HOME"}) {
        if (const auto home = redaction_value(name, 4)) {
            result = support::replace_all(result, *home, "~");
            // Catches the same folder written with slashes, so C:\Users\bob is also found as
            // C:/Users/bob. For a home without backslashes this repeats the first search and finds
            // nothing new.
            result = support::replace_all(result, support::replace_all(*home, "\\", "/"), "~");
        }
    }
    for (const char * name : {"USERNAME", "USER"}) {
        if (const auto user = redaction_value(name, 3)) {
            // Separators are required on both sides, so with the name bob the text "\bob\" changes
            // while "bobcat" stays.
            result = support::replace_all(result, "\\" + *user + "\\", "\\~\\");
            result = support::replace_all(result, "/" + *user + "/", "/~/");
        }
    }
    return result;
}

static std::string demangle(const char * symbol) {
    int                                               status = 0;
    // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter. A plain C name
    // such as main is not a mangled name: status is then not zero and the symbol is returned as it
    // came.
    const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                           &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

std::string capture_backtrace() {
    void *      frames[64];
    // Stacks deeper than 64 frames lose their outermost callers, as backtrace() starts at the
    // innermost frame.
    const int   n_frames = backtrace(frames, 64);
    std::string out;
    char        address[32];
    for (int i = 0; i < n_frames; ++i) {
        Dl_info    info{};
        const bool found = dladdr(frames[i], &info) != 0;
        out += std::to_string(i) + ": ";
        out += found && info.dli_sname != nullptr ? demangle(info.dli_sname) : std::string("<unknown>");
        if (found && info.dli_fname != nullptr) {
            // The offset from the module's load address stays the same from run to run, while the
            // raw address moves with address space randomisation.
            const auto offset =
                reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            std::snprintf(address, sizeof address, "+0x%zx", static_cast<std::size_t>(offset));
            out += std::string("\n      at ") + info.dli_fname + address;
        }
        out += '\n';
    }
    return out;
}

CrashReport make_crash_report(std::string_view message, std::string location, std::string thread,
                              std::string_view backtrace) {
    CrashReport report;
    // The order matters: redaction works on valid UTF-8, and the cut comes last. Cutting first
    // could leave half a home folder at the end, which redaction would no longer recognise.
    report.message = std::string(
        support::cut_at_char_boundary(redact_user_paths(support::to_valid_utf8(message)), max_message_bytes));
    report.location  = std::move(location);
    report.thread    = std::move(thread);
    report.backtrace = std::string(
        support::cut_at_char_boundary(redact_user_paths(support::to_valid_utf8(backtrace)), max_backtrace_bytes));
    return report;
}

static bool write_whole_file(const std::filesystem::path & path, std::string_view data) noexcept {
    // Mode 0600 lets only the owner read the report. O_TRUNC empties a temporary file left under
    // the same name by an earlier run.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    while (!data.empty()) {
        // write() may take only part of the data, so the loop goes on with the rest.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) {
            ok = false;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // close() comes first in the condition so that the descriptor is released after a failed write
    // too. Its result counts because some file systems report a write error only here.
    return ::close(fd) == 0 && ok;
}

bool publish_crash_report(const std::filesystem::path & dir, const CrashReport & report) noexcept {
    try {
        const std::filesystem::path target = dir / crash_file_name;
        std::error_code             ec;
        if (std::filesystem::exists(target, ec)) {
            return false;
        }
        std::filesystem::create_directories(dir, ec);
        const std::string           json = crash_report_to_json(report);
        const auto                  tid  = static_cast<long>(syscall(SYS_gettid));
        // The temporary file sits in the target folder because link() and rename() work only
        // within one file system. The thread id in its name keeps threads of this process from
        // writing into each other's file.
        const std::filesystem::path temp = dir / (std::string(crash_file_name) + "." + std::to_string(tid) + ".tmp");
        if (!write_whole_file(temp, json)) {
            ::unlink(temp.c_str());
            return false;
        }
        // link() never replaces: when two threads race, the first link wins and the other report is dropped whole.
        bool published = ::link(temp.c_str(), target.c_str()) == 0;
        if (!published && errno != EEXIST && !std::filesystem::exists(target, ec)) {
            // A file system without hard links: a rename is the next best thing.
            published = ::rename(temp.c_str(), target.c_str()) == 0;
        }
        ::unlink(temp.c_str());
        return published;
    } catch (...) {
        return false;
    }
}

static std::string format_location(const std::source_location & where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

void write_crash_report(std::string_view message, std::string location) noexcept {
    try {
        const std::filesystem::path * dir = telemetry_data_dir();
        // Without a data folder nothing goes to disk, not even to the working folder.
        if (!crash_reports_enabled() || dir == nullptr || dir->empty()) {
            return;
        }
        // An early way out that saves capturing the stack; publish_crash_report checks again, as
        // another thread may publish in between.
        if (std::error_code ec; std::filesystem::exists(*dir / crash_file_name, ec)) {
            return;
        }
        const CrashReport report = make_crash_report(message, std::move(location),
                                                     std::string(support::current_thread_label()), capture_backtrace());
        publish_crash_report(*dir, report);
    } catch (...) {
        // Reporting must never be the thing that ends the program.
    }
}

static void crash_hook(std::string_view message, const std::source_location & where) noexcept {
    // format_location allocates before write_crash_report is entered, so its exceptions are caught
    // here; leaving a noexcept function they would call std::terminate.
    try {
        write_crash_report(message, format_location(where));
    } catch (...) {
    }
}

static std::terminate_handler g_previous_terminate = nullptr;

static std::string describe_current_exception() {
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return "terminate called without an active exception";
    }
    try {
        // Rethrowing is the way to learn the type of the exception. Each handler copies the text
        // into the returned string while the exception is still alive.
        std::rethrow_exception(current);
    } catch (const std::exception & e) {
        return e.what();
    } catch (const char * text) {
        return text;
    } catch (const std::string & text) {
        return text;
    } catch (...) {
        return "non-string panic payload";
    }
}

[[noreturn]] static void on_terminate() noexcept {
    // A thread ended by fatal() has been reported already; the handler below it parks that thread.
    if (!support::is_thread_ending()) {
        try {
            const std::string message = describe_current_exception();
            write_crash_report(message, "unknown:0:0");
        } catch (...) {
        }
    }
    // The earlier handler normally does not return. If there is none, or it does return, abort()
    // ends the process.
    if (g_previous_terminate != nullptr) {
        g_previous_terminate();
    }
    std::abort();
}

// Installing twice would save on_terminate as its own previous handler, and it would then call
// itself without end.
static std::once_flag g_install_once;

void install_crash_reporter() noexcept {
    std::call_once(g_install_once, [] {
        support::set_crash_hook(crash_hook);
        g_previous_terminate = std::set_terminate(on_terminate);
    });
}

}  // namespace telemetry::detail
