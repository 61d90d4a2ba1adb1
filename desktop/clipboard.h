// Putting an image on the system clipboard.
//
//     auto done = desktop::write_clipboard_image(rgba, width, height);
//     if (!done) show("clipboard: " + done.error());
#pragma once

#include <cstdint>   // std::uint8_t, std::uint32_t
#include <expected>  // std::expected
#include <span>      // std::span
#include <string>    // std::string

namespace desktop {

// Writes straight (not premultiplied) 8-bit RGBA, rows from the top, width * height * 4 bytes. Callable from any
// thread: away from the main thread the call is marshalled onto the main loop and waits for the outcome. Fails when
// the sizes do not match the buffer, when the application is not running, or when the main loop does not answer
// within a few seconds.
[[nodiscard]] std::expected<void, std::string> write_clipboard_image(std::span<const std::uint8_t> rgba,
                                                                     std::uint32_t width, std::uint32_t height);

}  // namespace desktop
