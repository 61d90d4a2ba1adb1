// The segmentation and inpainting engine: three segmentation networks (image encoder, language encoder, mask
// decoder) and an inpainting network, run through ONNX Runtime. One thread owns an Engine and calls it; the engine
// has no threads or locks of its own and touches no files other than its model files.
//
//     auto loaded = engine::Engine::load(model_dir, /*fp16=*/true, engine::Device::WebGpu);
//     if (!loaded) { show(loaded.error().text()); return; }           // "loading image encoder", ...
//     engine::Engine & eng = *loaded;
//     auto embedding = eng.encode_image(image);                        // once per image
//     auto found = eng.segment(*embedding, engine::Prompt::text("person"));  // highest score first
//     auto mask = engine::resize_mask((*found)[0].mask, image.width, image.height);
//     auto cleaned = eng.erase(image, erase_mask);                     // loads the inpainter on first use
//
// Failures are error values; a network run that runs out of memory fails with "out of memory", a network that
// cannot be loaded for want of memory with "out of memory while loading <network>". The engine's own
// buffers throw std::bad_alloc when they do not fit, leaving the engine usable for the next call.
//
// This header also brings in the pieces the caller needs beside the Engine: the error type (error.h), the image
// types (image.h), devices and sessions (session.h), mask resizing and cut-outs (post.h), the erase dilation
// (erase.h) and the triangle stretch (stretch.h).
#pragma once

#include "engine/erase.h"
#include "engine/error.h"
#include "engine/image.h"
#include "engine/post.h"
#include "engine/session.h"
#include "engine/stretch.h"

#include <array>        // std::array
#include <cstdint>      // std::uint32_t
#include <filesystem>   // std::filesystem::path
#include <map>          // std::map
#include <memory>       // std::shared_ptr, std::unique_ptr
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <variant>      // std::variant
#include <vector>       // std::vector

struct OrtValue;  // opaque ONNX Runtime handle

namespace engine {

class clip_tokenizer;

// Side of the square the image encoder takes.
inline constexpr std::uint32_t ENCODER_SIDE = 1008;
// Length of the token row given to the language encoder: start, at most 30 tokens, end, zeros.
inline constexpr std::size_t TEXT_TOKENS = 32;

// An ONNX Runtime tensor value held by reference count; copying copies the reference, not the data.
using tensor_ref = std::shared_ptr<OrtValue>;

// A prompt box: centre x, centre y, width and height as fractions of the image (passed to the decoder unchecked).
struct prompt_box {
    float cx     = 0;
    float cy     = 0;
    float width  = 0;
    float height = 0;
};

// What to look for: a text, a box (language text "visual"), or both.
struct Prompt {
    struct Text {
        std::string text;
    };
    struct Box {
        prompt_box box;
    };
    struct TextBox {
        prompt_box  box;
        std::string text;
    };
    std::variant<Text, Box, TextBox> kind;

    [[nodiscard]] static Prompt text(std::string text) { return Prompt{Text{std::move(text)}}; }
    [[nodiscard]] static Prompt box(prompt_box box) { return Prompt{Box{box}}; }
    [[nodiscard]] static Prompt text_box(prompt_box box, std::string text) {
        return Prompt{TextBox{box, std::move(text)}};
    }

    // The text that goes through the language encoder: the prompt's text, or "visual" for a box alone.
    [[nodiscard]] std::string_view language_text() const noexcept;
    // The box given to the decoder, or null for a text alone.
    [[nodiscard]] const prompt_box * box_or_null() const noexcept;
};

// The stored encoding of one image: the image encoder's four outputs, and the source image's size.
struct ImageEmbedding {
    tensor_ref    vision_pos_enc_2;
    tensor_ref    backbone_fpn_0;
    tensor_ref    backbone_fpn_1;
    tensor_ref    backbone_fpn_2;
    std::uint32_t width  = 0;  // of the source image, not ENCODER_SIDE
    std::uint32_t height = 0;
};

// One instance the decoder found.
struct Detection {
    std::vector<float>   mask;    // mask_len values, MASK_SIDE x MASK_SIDE row by row, exactly as the decoder gave them
    std::array<float, 4> bbox{};  // left, top, right, bottom as fractions of the image
    float                score = 0;
};

// Stable sort, highest score first, by the IEEE 754 total order (+NaN first, -NaN last, +0 before -0).
void sort_by_score(std::vector<Detection> & detections);

// True when a load failed only because the system refused the engine's threads (a limit on processes or on memory,
// which may lift): a later request may try the load again.
[[nodiscard]] bool failed_for_now(const error & e) noexcept;

// The engine. Comes into being only whole, through load(); move-only; releasing it releases its sessions.
class Engine {
public:
    // Loads the image encoder, the language encoder and the decoder from `model_dir`, in that order, stopping at
    // the first failure (sessions created so far are released). Errors: "model file not found: {path}", the
    // environment's own failure as it is ("could not start 7 processing threads: ...", a bad ZORVIK_THREADS), or an
    // error whose text is "loading image encoder" / "loading language encoder" / "loading decoder" with the
    // session error as its cause. The inpainter is not loaded here.
    [[nodiscard]] static result<Engine> load(const std::filesystem::path & model_dir, bool fp16, Device device);

    Engine(Engine &&) noexcept;
    Engine & operator=(Engine &&) noexcept;
    Engine(const Engine &)             = delete;
    Engine & operator=(const Engine &) = delete;
    ~Engine();

    // Stretches the image to ENCODER_SIDE x ENCODER_SIDE (triangle filter; black for an empty image) and runs the
    // image encoder. Errors: ONNX Runtime's message, or "encoder output {name} missing".
    [[nodiscard]] result<ImageEmbedding> encode_image(const rgb_image & image) const;

    // Every instance the decoder finds for the prompt, sorted by sort_by_score. Encodes each distinct language
    // text once per Engine (text cache). Errors: ONNX Runtime's message, "language output {name} missing", or an
    // output that is not a float tensor. A decoder without boxes/scores/masks, or with too few values, is a broken
    // invariant: fatal() on the calling thread.
    [[nodiscard]] result<std::vector<Detection>> segment(const ImageEmbedding & embedding, const Prompt & prompt);

    // Inpaints the pixels where `mask` (width * height bytes, non-zero = erase) is set, after growing it by
    // erase_radius(); loads the inpainter on first use. The inpainter's inputs (4 bytes a pixel) live for the call:
    // nothing the size of the photo stays behind. Errors: "mask size mismatch: {length} vs {W}x{H}",
    // "model file not found: {path}", "loading MI-GAN inpainter" (with the session error as cause), ONNX Runtime's
    // message, a `result` that is not uint8, "inpaint output size mismatch: {w}x{h} vs {W}x{H}". A missing or too
    // small `result` is a broken invariant: fatal() on the calling thread.
    [[nodiscard]] result<rgb_image> erase(const rgb_image & image, std::span<const std::uint8_t> mask);

    [[nodiscard]] Device                        device() const noexcept { return device_; }
    [[nodiscard]] const std::filesystem::path & model_dir() const noexcept { return model_dir_; }
    [[nodiscard]] bool                          has_inpainter() const noexcept { return inpainter_ != nullptr; }
    [[nodiscard]] std::size_t                   text_cache_size() const noexcept { return text_cache_.size(); }
    [[nodiscard]] bool is_text_cached(const std::string & text) const { return text_cache_.contains(text); }

private:
    Engine() = default;

    session_ptr                                              image_encoder_;
    session_ptr                                              language_encoder_;
    session_ptr                                              decoder_;
    std::filesystem::path                                    model_dir_;
    session_ptr                                              inpainter_;
    std::unique_ptr<clip_tokenizer>                          tokenizer_;
    std::map<std::string, std::pair<tensor_ref, tensor_ref>> text_cache_;  // text -> (attention mask, memory)
    Device                                                   device_ = Device::Cpu;
};

}  // namespace engine
