// Placeholder bodies so that the public headers link while the engine is being written.
#include "engine/engine.h"

#include "telemetry/fatal.h"

namespace engine {

// Supplies bodies that do no model work. Loading, session creation and the Engine calls return an
// error through std::unexpected, so callers take their failure path. The mask and picture helpers
// return a value at once, and those that make a new mask or picture size it from the width and
// height they are given. No state passes between the functions.
class clip_tokenizer {};

std::string_view device_name(Device device) noexcept {
    switch (device) {
    case Device::Cpu: return "Cpu";
    case Device::Cuda: return "Cuda";
    case Device::WebGpu: return "WebGpu";
    }
    // Reached only by a value outside the three named devices, since each case returns.
    return "Cpu";
}

void session_deleter::operator()(OrtSession *) const noexcept {}

result<std::filesystem::path> model_file_path(const std::filesystem::path & model_dir, std::string_view base,
                                              bool fp16) {
    // A base of "x" with fp16 set gives model_dir / "x_fp16.onnx". The path is only composed here;
    // the disk is not consulted.
    return model_dir / (std::string(base) + (fp16 ? "_fp16" : "") + ".onnx");
}

result<session_ptr> create_session(const std::filesystem::path &, Device) {
    return std::unexpected(error::plain("not implemented yet"));
}

std::string_view Prompt::language_text() const noexcept { return "visual"; }
const prompt_box * Prompt::box_or_null() const noexcept { return nullptr; }

void sort_by_score(std::vector<Detection> &) {}

// Defaulted out of line, so the members' moves and destructors are instantiated here, where
// clip_tokenizer is a complete type.
Engine::Engine(Engine &&) noexcept = default;
Engine & Engine::operator=(Engine &&) noexcept = default;
Engine::~Engine() = default;

result<Engine> Engine::load(const std::filesystem::path &, bool, Device) {
    return std::unexpected(error::plain("not implemented yet"));
}
result<ImageEmbedding> Engine::encode_image(const rgb_image &) const {
    return std::unexpected(error::plain("not implemented yet"));
}
result<std::vector<Detection>> Engine::segment(const ImageEmbedding &, const Prompt &) {
    return std::unexpected(error::plain("not implemented yet"));
}
result<rgb_image> Engine::erase(const rgb_image &, std::span<const std::uint8_t>) {
    return std::unexpected(error::plain("not implemented yet"));
}

std::vector<float> resize_mask(std::span<const float>, std::uint32_t width, std::uint32_t height) {
    // Widening one factor first makes the product 64-bit on 64-bit targets: 70000 x 70000 would
    // wrap in 32 bits. The floats start at zero.
    return std::vector<float>(std::size_t{width} * height);
}
rgba_image compose_cutout(const rgb_image &, std::span<const float>, std::uint32_t, std::uint32_t, std::uint32_t width,
                          std::uint32_t height) {
    return rgba_image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
}
std::uint32_t erase_radius(std::uint32_t, std::uint32_t) noexcept { return 6; }
std::vector<std::uint8_t> dilate_mask(std::span<const std::uint8_t> mask, std::uint32_t, std::uint32_t,
                                      std::uint32_t) {
    return {mask.begin(), mask.end()};
}
rgb_image stretch_triangle(const rgb_image &, std::uint32_t out_width, std::uint32_t out_height) {
    return rgb_image{out_width, out_height, std::vector<std::uint8_t>(std::size_t{out_width} * out_height * 3)};
}

}  // namespace engine
