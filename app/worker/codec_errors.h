// How libpng and libjpeg failures become error text. Both libraries report a fatal error through a callback that
// must not return: the callback keeps the library's message and jumps back to the decoder's or encoder's set-up
// point, which turns the message into an error value. Shared by decoding (also built alone for fuzzing, so this
// header stays C++20) and encoding.
#pragma once

#include <csetjmp>  // std::jmp_buf, std::longjmp
#include <cstdio>   // std::snprintf

#include <jpeglib.h>
#include <png.h>

namespace app::worker::codec {

// libpng's error pointer: pass its address to png_create_*_struct with png_error_cb and png_warning_cb.
struct png_failure {
    char message[200] = {};
};

inline void png_error_cb(png_structp png, png_const_charp message) {
    auto * failure = static_cast<png_failure *>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings change nothing in the result; they are not shown.
inline void png_warning_cb(png_structp, png_const_charp) {}

// libjpeg's error manager with the jump target; install jpeg_error_exit_cb as its error_exit.
struct jpeg_failure {
    jpeg_error_mgr manager;
    std::jmp_buf   jump;
    char           message[JMSG_LENGTH_MAX] = {};
};

inline void jpeg_error_exit_cb(j_common_ptr cinfo) {
    auto * failure = reinterpret_cast<jpeg_failure *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->message);
    std::longjmp(failure->jump, 1);
}

}  // namespace app::worker::codec
