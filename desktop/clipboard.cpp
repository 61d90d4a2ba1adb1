// The clipboard image write: GTK's clipboard on the main thread; other threads hand over and wait.
#include "desktop/clipboard.h"

#include "desktop/host_impl.h"

#include <gtk/gtk.h>

#include <chrono>  // std::chrono::seconds
#include <future>  // std::promise, std::future
#include <memory>  // std::shared_ptr
#include <vector>  // std::vector

namespace desktop {

namespace {

// How long a worker waits for the main loop; past it the loop is taken to be gone or stuck.
constexpr auto main_loop_wait = std::chrono::seconds(10);

std::expected<void, std::string> write_on_main(const std::vector<std::uint8_t> & rgba, std::uint32_t width,
                                               std::uint32_t height) {
    if (!detail::host_is_running()) {
        return std::unexpected(std::string("the application window is not running"));
    }
    GBytes *    bytes  = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf * pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                   static_cast<int>(height), static_cast<int>(width) * 4);
    g_bytes_unref(bytes);
    if (pixbuf == nullptr) {
        return std::unexpected(std::string("could not build the clipboard image"));
    }
    GtkClipboard * clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_image(clipboard, pixbuf);
    // Let a clipboard manager keep the image after the program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    g_object_unref(pixbuf);
    return {};
}

}  // namespace

std::expected<void, std::string> write_clipboard_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                       std::uint32_t height) {
    if (width == 0 || height == 0 || width > 32768 || height > 32768 ||
        rgba.size() != static_cast<std::size_t>(width) * height * 4) {
        return std::unexpected(std::string("the image size does not match its pixel buffer"));
    }
    std::vector<std::uint8_t> copy(rgba.begin(), rgba.end());
    if (detail::is_main_thread()) {
        return write_on_main(copy, width, height);
    }
    if (!detail::host_is_running()) {
        return std::unexpected(std::string("the application window is not running"));
    }
    auto done    = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto outcome = done->get_future();
    detail::post_to_main(
        [done, copy = std::move(copy), width, height] { done->set_value(write_on_main(copy, width, height)); });
    if (outcome.wait_for(main_loop_wait) != std::future_status::ready) {
        return std::unexpected(std::string("the main loop did not answer"));
    }
    return outcome.get();
}

}  // namespace desktop
