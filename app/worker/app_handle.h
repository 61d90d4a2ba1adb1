// The worker's window onto the desktop application: events, the cache folder and the clipboard.
//
// The desktop host implements this interface; the worker and its tests only see the interface, so nothing in the
// worker touches GTK. One handle is shared (std::shared_ptr) between the shell and the worker thread.
//
//     class my_host final : public app::worker::app_handle { ... };
//     auto handle = std::make_shared<my_host>();
//     handle->emit("zorvik:status", R"({"state":"ready","message":null,"device":"Cpu"})");
#pragma once

#include <cstdint>      // std::uint8_t, std::uint32_t
#include <expected>     // std::expected
#include <filesystem>   // std::filesystem::path
#include <memory>       // std::shared_ptr, std::unique_ptr
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move

namespace app::worker {

// One event made ready to go: its text, and whatever the host needs to hand it over, allocated up front. A request
// that changes something outside (a file written) makes its answer ready first, so that nothing can fail between
// the change and the answer that tells of it.
class ready_event {
public:
    virtual ~ready_event() = default;
    // The payload; it may be rewritten in place within its capacity before the send.
    [[nodiscard]] virtual std::string & text() noexcept = 0;
    // Hands the event over, once. False when it could not be (the receiving end gone). A host that does not
    // allocate ahead may throw std::bad_alloc here, as its emit() does.
    virtual bool send() = 0;
};

class app_handle {
public:
    virtual ~app_handle() = default;

    // Delivers one event with a JSON payload to the window's front-end. Callable from any thread; events from one
    // thread arrive in the order they were emitted. Fails (with a text) when the event could not be handed over.
    [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event_name,
                                                                std::string_view json_text) = 0;

    // Makes an event ready for a later send(). This default keeps the texts and sends through emit(), which may
    // still allocate then; a host that hands events over without allocating overrides it.
    [[nodiscard]] virtual std::unique_ptr<ready_event> prepare(std::string_view event_name, std::string json_text) {
        class emit_later final : public ready_event {
        public:
            emit_later(app_handle & app, std::string_view name, std::string text)
                : app_(app), name_(name), text_(std::move(text)) {}
            std::string & text() noexcept override { return text_; }
            bool          send() override { return app_.emit(name_, text_).has_value(); }

        private:
            app_handle &     app_;
            std::string_view name_;  // the event names are constants
            std::string      text_;
        };
        return std::make_unique<emit_later>(*this, event_name, std::move(json_text));
    }

    // The application cache folder, $XDG_CACHE_HOME/com.ulvarnest.zorvik (default ~/.cache/...), resolved at every
    // call; the folder need not exist. Fails with the resolver's text when no folder can be named.
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> cache_dir() = 0;

    // Puts an RGBA image (straight alpha, width * height * 4 bytes, rows top to bottom) on the system clipboard and
    // waits for the outcome. Callable from any thread. Fails with the clipboard's own error text.
    [[nodiscard]] virtual std::expected<void, std::string> write_clipboard_image(std::span<const std::uint8_t> rgba,
                                                                                 std::uint32_t                 width,
                                                                                 std::uint32_t height) = 0;
};

using app_handle_ptr = std::shared_ptr<app_handle>;

}  // namespace app::worker
