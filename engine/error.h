// engine::error: the engine's error value. A message and, optionally, the error that caused it.
//
// The text of an error (what statuses and events show) is its own message alone. An error that puts a context in
// front of a cause ("loading image encoder") keeps the cause behind it, reachable only through `cause`.
//
//     auto session = create_session(path, device);
//     if (!session) {
//         return std::unexpected(error::wrap("loading decoder", std::move(session.error())));
//     }
#pragma once

#include <expected>  // std::expected
#include <memory>    // std::shared_ptr
#include <string>    // std::string

namespace engine {

struct error {
    std::string                  message;  // the whole text of this error
    std::shared_ptr<const error> cause;    // the failure underneath, or null

    // A plain error without a cause.
    [[nodiscard]] static error plain(std::string message);
    // An error whose text is `context` and whose cause is `inner`.
    [[nodiscard]] static error wrap(std::string context, error inner);

    // What statuses and events show: the message alone, never the cause.
    [[nodiscard]] const std::string & text() const noexcept { return message; }
    // The message and every cause, joined by ": " (diagnostics only; nothing in the program shows it).
    [[nodiscard]] std::string describe() const;
};

template <class T>
using result = std::expected<T, error>;

}  // namespace engine
