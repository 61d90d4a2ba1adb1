// Threads with a name and a stack size of their own, and the guard for code that a C library calls back.
//
// fatal() on such a thread ends that thread alone, with one line and one report; an exception leaving its body is
// a broken invariant and ends it the same way.
//
//     auto started = support::spawn_detached("download", 0, [job] { job->run(); });
//     if (!started) {
//         return std::unexpected("failed to spawn thread: " + started.error());
//     }
#pragma once

#include <cstddef>      // std::size_t
#include <exception>    // std::exception, std::exception_ptr
#include <expected>     // std::expected
#include <functional>   // std::move_only_function
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "support/fatal.h"

#include <cxxabi.h>  // abi::__forced_unwind

namespace support {

// Starts a detached thread with the given name (none when empty) and stack size (the system's default when 0).
// Fails with the OS error text; body then never runs.
[[nodiscard]] std::expected<void, std::string> spawn_detached(std::string_view name, std::size_t stack_bytes,
                                                              std::move_only_function<void()> body);

// The same, but waits until body has returned or its thread has ended through fatal().
[[nodiscard]] std::expected<void, std::string> run_on_own_thread(std::string_view name, std::size_t stack_bytes,
                                                                 std::move_only_function<void()> body);

namespace detail {
// fatal("uncaught exception: <what>") (without ": <what>" for nullptr), its text made without allocating, since the
// exception may be std::bad_alloc.
[[noreturn]] void fatal_uncaught(const char * what);
}  // namespace detail

// Runs body; an exception that leaves it is a broken invariant and ends the thread through fatal() right here, while
// the caller's frames (a fatal_end_notice among them) are still there to see it, not at the thread's start. The
// unwinding of fatal() itself passes through.
//
//     const support::fatal_end_notice answers([&] { ... });
//     support::fatal_on_exception([&] { serve(requests); });
template <class F>
void fatal_on_exception(F && body) {
    try {
        body();
    } catch (abi::__forced_unwind &) {
        throw;  // fatal() is ending the thread: it has reported already, once
    } catch (const std::exception & e) {
        detail::fatal_uncaught(e.what());
    } catch (...) {
        detail::fatal_uncaught(nullptr);
    }
}

// What a callback from C (libcurl's, say) may not let through: an exception is kept while the C code ends its call,
// and the C++ code that called it rethrows it there, so that running out of memory in a callback fails the call as
// it would anywhere else. The unwinding of fatal() passes through.
//
//     struct transfer { support::held_exception escaped; ... };
//     extern "C" size_t on_piece(char * data, size_t one, size_t count, void * user) noexcept {
//         auto & t = *static_cast<transfer *>(user);
//         return t.escaped.run(size_t{0}, [&] { t.body.append(data, one * count); return one * count; });
//     }
//     const CURLcode code = curl_easy_perform(client);
//     t.escaped.rethrow_if_any();
class held_exception {
public:
    // Runs body and returns what it returns; when an exception leaves it, keeps the first one and returns `instead`
    // (the value that makes the C code stop). Only the unwinding of fatal() leaves it (and stops at the callback's
    // noexcept frame, where the thread parks as fatal() describes).
    template <class R, class F>
    R run(R instead, F && body) {
        try {
            return body();
        } catch (abi::__forced_unwind &) {
            throw;  // fatal() is ending the thread
        } catch (...) {
            if (!kept_) {
                kept_ = std::current_exception();  // no allocation: the exception is counted, not copied
            }
        }
        return instead;
    }

    [[nodiscard]] bool holds() const noexcept { return static_cast<bool>(kept_); }

    // Throws the exception kept, if any.
    void rethrow_if_any() const {
        if (kept_) {
            std::rethrow_exception(kept_);
        }
    }

private:
    std::exception_ptr kept_;
};

// Runs body where nothing may throw (a callback from C): an exception leaving it is fatal(), with the message
// "<what>: <exception text>".
template <class F>
void guarded(const char * what, F && body) noexcept {
    try {
        body();
    } catch (const std::exception & e) {
        fatal(std::string(what) + ": " + e.what());
    } catch (...) {
        fatal(std::string(what) + ": unknown exception");
    }
}

}  // namespace support
