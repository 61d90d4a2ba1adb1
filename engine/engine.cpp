// The Engine: loading the segmentation networks, image encoding, prompted segmentation and the inpainting call.
#include "engine/engine.h"

#include "engine/clip_tokenizer.h"
#include "engine/ort.h"
#include "engine/planes.h"
#include "support/fatal.h"
#include "support/parallel.h"

#include <algorithm>  // std::stable_sort
#include <bit>        // std::bit_cast
#include <cstring>    // std::memcpy

namespace engine {

// ---- prompts and ordering ---------------------------------------------------------------------------------------

std::string_view Prompt::language_text() const noexcept {
    if (const auto * t = std::get_if<Text>(&kind)) {
        return t->text;
    }
    if (const auto * tb = std::get_if<TextBox>(&kind)) {
        return tb->text;
    }
    // A prompt with only a box still needs a language input, so it uses this fixed word. All such
    // prompts therefore share one entry in the text cache of segment().
    return "visual";
}

// The pointer leads into this Prompt and is valid only as long as the Prompt holds the same
// alternative. Null means the prompt has no box, which segment() passes on as a flag.
const prompt_box * Prompt::box_or_null() const noexcept {
    if (const auto * b = std::get_if<Box>(&kind)) {
        return &b->box;
    }
    if (const auto * tb = std::get_if<TextBox>(&kind)) {
        return &tb->box;
    }
    return nullptr;
}

// Maps a float's bits onto a signed integer whose order is the IEEE 754 total order.
static std::int32_t total_order_key(float f) {
    // For a negative float the shift gives all ones, and the mask 0x7FFFFFFF flips every bit but
    // the sign, so larger magnitudes sort lower. -1.0 (0xBF800000) becomes 0xC07FFFFF, above -2.0,
    // which becomes 0xBFFFFFFF. Positive floats stay as they are, and -0.0 becomes -1, just below
    // +0.0.
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Highest score first; equal scores keep the decoder's order. Comparing keys instead of floats
// keeps the ordering valid even with a NaN, which would break the rules a sort needs. A NaN with a
// clear sign bit comes first.
void sort_by_score(std::vector<Detection> & detections) {
    std::stable_sort(detections.begin(), detections.end(), [](const Detection & a, const Detection & b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
}

// ---- loading ----------------------------------------------------------------------------------------------------

bool failed_for_now(const error & e) noexcept {
    // The kind of failure is recognised by its text alone, so the prefix must stay at the very
    // start of the message.
    return e.text().starts_with(threads_failed_prefix);
}

// Defaulted here, where clip_tokenizer is a complete type, as destroying it through a smart
// pointer requires.
Engine::Engine(Engine &&) noexcept             = default;
Engine & Engine::operator=(Engine &&) noexcept = default;
Engine::~Engine()                              = default;

// Finds the file and opens a session on it. A lookup error is returned unchanged, while a session
// error gets the context, so the message tells which network failed.
static result<session_ptr> load_network(const std::filesystem::path & model_dir, std::string_view base, bool fp16,
                                        Device device, const char * context) {
    auto path = model_file_path(model_dir, base, fp16);
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    auto session = create_session(*path, device);
    if (!session) {
        return std::unexpected(loading_error(context, std::move(session.error())));
    }
    return session;
}

// Loads the three segmentation networks in turn and stops at the first failure; sessions already
// created are then released with their local variables. The inpainter is not loaded here but by
// the first erase() that needs it.
result<Engine> Engine::load(const std::filesystem::path & model_dir, bool fp16, Device device) {
    auto image_encoder = load_network(model_dir, "sam3_image_encoder", fp16, device, "loading image encoder");
    if (!image_encoder) {
        return std::unexpected(std::move(image_encoder.error()));
    }
    auto language_encoder = load_network(model_dir, "sam3_language_encoder", fp16, device, "loading language encoder");
    if (!language_encoder) {
        return std::unexpected(std::move(language_encoder.error()));
    }
    auto decoder = load_network(model_dir, "sam3_decoder", fp16, device, "loading decoder");
    if (!decoder) {
        return std::unexpected(std::move(decoder.error()));
    }
    Engine e;
    e.image_encoder_    = std::move(*image_encoder);
    e.language_encoder_ = std::move(*language_encoder);
    e.decoder_          = std::move(*decoder);
    // Kept, together with device_, for the later loading of the inpainter.
    e.model_dir_        = model_dir;
    e.tokenizer_        = std::make_unique<clip_tokenizer>();
    e.device_           = device;
    return e;
}

// ---- image encoding ---------------------------------------------------------------------------------------------

// Pixels per share when a whole-picture copy is split over the processors: enough to pay for a thread.
constexpr std::size_t pixels_per_share = std::size_t{1} << 18;

// Pixels [begin, end) of n interleaved RGB pixels into three planes (red, green, blue) of n bytes each.
static void to_planes(const std::uint8_t * rgb, std::size_t begin, std::size_t end, std::size_t n,
                      std::uint8_t * planes) {
    // The planes lie one after another, n bytes apart. With n = 4 and begin = 2 it reads from byte
    // 6 and writes from bytes 2, 6 and 10. Separate pixel ranges touch separate bytes, so threads
    // can share one output.
    rgb_to_planes(rgb + 3 * begin, end - begin, planes + begin, planes + n + begin, planes + 2 * n + begin);
}

// The encoder's square picture in planes (red, green, blue), each row by row.
static std::vector<std::uint8_t> encoder_planes(const rgb_image & image) {
    constexpr std::size_t     plane = std::size_t{ENCODER_SIDE} * ENCODER_SIDE;
    std::vector<std::uint8_t> planes(3 * plane, 0);
    // Tested before the byte count, so an empty picture is accepted whatever its bytes hold.
    if (image.width == 0 || image.height == 0) {
        return planes;  // black; the encoder still runs
    }
    if (image.bytes.size() != image.n_pixels() * 3) {
        support::fatal("encode_image: image bytes do not match its size");
    }
    // A picture that already has the encoder's size is only split into planes, without resampling.
    // Any other is stretched to the square, so its proportions are not kept.
    if (image.width == ENCODER_SIDE && image.height == ENCODER_SIDE) {
        to_planes(image.bytes.data(), 0, plane, plane, planes.data());
    } else {
        stretch_triangle_planes_into(image, ENCODER_SIDE, ENCODER_SIDE, planes);
    }
    return planes;
}

// Runs the image network once. The result holds no prompt data, so one embedding can serve many
// segment() calls.
result<ImageEmbedding> Engine::encode_image(const rgb_image & image) const {
    std::vector<std::uint8_t> planes  = encoder_planes(image);
    const std::int64_t        shape[] = {3, ENCODER_SIDE, ENCODER_SIDE};
    auto                      input   = tensor_over(planes.data(), planes.size(), shape, ort::element_uint8);
    if (!input) {
        return std::unexpected(std::move(input.error()));
    }
    const char * const     names[]  = {"image"};
    const OrtValue * const values[] = {input->get()};
    auto                   outputs  = run_session(image_encoder_.get(), names, values);
    if (!outputs) {
        return std::unexpected(std::move(outputs.error()));
    }
    static constexpr const char * wanted[] = {"vision_pos_enc_2", "backbone_fpn_0", "backbone_fpn_1", "backbone_fpn_2"};
    // All four are looked up before the first is taken, so a missing output is reported by name
    // and no partial embedding is built.
    for (const char * name : wanted) {
        if (outputs->find(name) == nullptr) {
            return std::unexpected(error::plain(std::string("encoder output ") + name + " missing"));
        }
    }
    ImageEmbedding e;
    e.vision_pos_enc_2 = share(outputs->take(wanted[0]));
    e.backbone_fpn_0   = share(outputs->take(wanted[1]));
    e.backbone_fpn_1   = share(outputs->take(wanted[2]));
    e.backbone_fpn_2   = share(outputs->take(wanted[3]));
    // The size of the given picture, not of the square the encoder saw.
    e.width            = image.width;
    e.height           = image.height;
    return e;
}

// ---- prompted segmentation --------------------------------------------------------------------------------------

namespace {

// A float output of the decoder, checked against the model's contract.
struct float_output {
    // Not owned: it points into a value that the run's outputs still hold, so those must outlive
    // this struct.
    const float * data = nullptr;
    tensor_info   info;
};

}  // namespace

// A missing output goes to fatal(), while a wrong type is returned as an error. The type is
// checked before the cast below, since the data pointer itself carries none.
static result<float_output> read_floats(const run_outputs & outputs, const char * name, const char * network) {
    OrtValue * value = outputs.find(name);
    if (value == nullptr) {
        support::fatal(std::string(network) + " output " + name + " missing");
    }
    auto info = describe_value(value);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    if (!info->is_tensor || info->type != ort::element_float) {
        return std::unexpected(
            error::plain(std::string(network) + " output " + name + " is not a tensor of 32-bit floats"));
    }
    auto data = tensor_data(value);
    if (!data) {
        return std::unexpected(std::move(data.error()));
    }
    return float_output{static_cast<const float *>(*data), std::move(*info)};
}

// Joins a picture's embedding with a prompt and returns the detections, best first. The language
// network runs only for a text not seen before; its outputs stay in text_cache_, which is why this
// method, unlike encode_image(), is not const. The cache is filled without a lock here, and no
// entry is removed.
result<std::vector<Detection>> Engine::segment(const ImageEmbedding & embedding, const Prompt & prompt) {
    const std::string  text(prompt.language_text());
    const prompt_box * box = prompt.box_or_null();

    auto cached = text_cache_.find(text);
    if (cached == text_cache_.end()) {
        auto               row         = token_row(*tokenizer_, text);
        // The size passed below is that of the whole row, 32 values of 8 bytes, so TEXT_TOKENS has
        // to agree with the row's length.
        const std::int64_t row_shape[] = {1, static_cast<std::int64_t>(TEXT_TOKENS)};
        auto               tokens      = tensor_over(row.data(), sizeof(row), row_shape, ort::element_int64);
        if (!tokens) {
            return std::unexpected(std::move(tokens.error()));
        }
        const char * const     names[]  = {"tokens"};
        const OrtValue * const values[] = {tokens->get()};
        auto                   outputs  = run_session(language_encoder_.get(), names, values);
        if (!outputs) {
            return std::unexpected(std::move(outputs.error()));
        }
        value_ptr attention = outputs->take("text_attention_mask");
        if (attention == nullptr) {
            return std::unexpected(error::plain("language output text_attention_mask missing"));
        }
        value_ptr memory = outputs->take("text_memory");
        if (memory == nullptr) {
            return std::unexpected(error::plain("language output text_memory missing"));
        }
        // Stored only once both outputs are there, so a failed run leaves no entry and the next
        // call tries again. The order, mask first and memory second, is the one in which the
        // decoder's inputs are filled below.
        cached = text_cache_.emplace(text, std::pair{share(std::move(attention)), share(std::move(memory))}).first;
    }

    // These values describe "no box": zero coordinates with the mask flag set. The decoder is
    // given all its inputs either way, so a prompt without a box still sends box tensors.
    float        coords[4] = {0, 0, 0, 0};
    std::int64_t labels[1] = {1};
    std::uint8_t no_box[1] = {1};  // ONNX booleans are one byte
    if (box != nullptr) {
        coords[0] = box->cx;
        coords[1] = box->cy;
        coords[2] = box->width;
        coords[3] = box->height;
        // Clears the flag so that the coordinates count.
        no_box[0] = 0;
    }
    const std::int64_t coords_shape[] = {1, 1, 4};
    const std::int64_t flag_shape[]   = {1, 1};
    auto               box_coords     = tensor_over(coords, sizeof(coords), coords_shape, ort::element_float);
    if (!box_coords) {
        return std::unexpected(std::move(box_coords.error()));
    }
    auto box_labels = tensor_over(labels, sizeof(labels), flag_shape, ort::element_int64);
    if (!box_labels) {
        return std::unexpected(std::move(box_labels.error()));
    }
    auto box_masks = tensor_over(no_box, sizeof(no_box), flag_shape, ort::element_bool);
    if (!box_masks) {
        return std::unexpected(std::move(box_masks.error()));
    }
    const char * const     names[]  = {"vision_pos_enc_2", "backbone_fpn_0", "backbone_fpn_1",
                                       "backbone_fpn_2",   "language_mask",  "language_features",
                                       "box_coords",       "box_labels",     "box_masks"};
    // Matched to names by position, so both lists must change together.
    const OrtValue * const values[] = {embedding.vision_pos_enc_2.get(),
                                       embedding.backbone_fpn_0.get(),
                                       embedding.backbone_fpn_1.get(),
                                       embedding.backbone_fpn_2.get(),
                                       cached->second.first.get(),
                                       cached->second.second.get(),
                                       box_coords->get(),
                                       box_labels->get(),
                                       box_masks->get()};
    auto                   outputs  = run_session(decoder_.get(), names, values);
    if (!outputs) {
        return std::unexpected(std::move(outputs.error()));
    }
    auto boxes = read_floats(*outputs, "boxes", "decoder");
    if (!boxes) {
        return std::unexpected(std::move(boxes.error()));
    }
    auto scores = read_floats(*outputs, "scores", "decoder");
    if (!scores) {
        return std::unexpected(std::move(scores.error()));
    }
    auto masks = read_floats(*outputs, "masks", "decoder");
    if (!masks) {
        return std::unexpected(std::move(masks.error()));
    }
    // The first dimension is the number of instances. It is checked for a negative value before
    // the cast to an unsigned type, which would turn -1 into a huge count.
    if (boxes->info.dims.empty() || boxes->info.dims[0] < 0) {
        support::fatal("decoder output boxes has no instance dimension");
    }
    const auto n = static_cast<std::size_t>(boxes->info.dims[0]);
    // Compared by division: a huge first dimension over an empty tensor must not wrap the products around.
    if (n > boxes->info.n_elements / 4 || n > scores->info.n_elements || n > masks->info.n_elements / mask_len) {
        support::fatal("decoder outputs hold fewer values than their instance count needs");
    }
    // With n = 0 this stays empty and is returned as a success: nothing found is not an error.
    std::vector<Detection> found(n);
    for (std::size_t i = 0; i < n; ++i) {
        Detection & d = found[i];
        // Instance i has its four box values at 4 * i, its score at i and its mask at mask_len *
        // i. All are copied, so the detections do not depend on the outputs, which are released on
        // return.
        std::memcpy(d.bbox.data(), boxes->data + 4 * i, sizeof(d.bbox));
        d.score = scores->data[i];
        d.mask.assign(masks->data + mask_len * i, masks->data + mask_len * (i + 1));
    }
    sort_by_score(found);
    return found;
}

// ---- inpainting -------------------------------------------------------------------------------------------------

result<rgb_image> Engine::erase(const rgb_image & image, std::span<const std::uint8_t> mask) {
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    const std::size_t   n = image.n_pixels();
    // A mask of the wrong size is returned as an error, while image bytes that contradict the
    // image's own size go to fatal().
    if (mask.size() != n) {
        return std::unexpected(error::plain("mask size mismatch: " + std::to_string(mask.size()) + " vs " +
                                            std::to_string(w) + "x" + std::to_string(h)));
    }
    if (image.bytes.size() != n * 3) {
        support::fatal("erase: image bytes do not match its size");
    }
    if (inpainter_ == nullptr) {
        // The same lookup and "model file not found" text as the segmentation networks; no half-precision name.
        auto path = model_file_path(model_dir_, "migan_pipeline_v2", false);
        if (!path) {
            return std::unexpected(std::move(path.error()));
        }
        // Its tensors are the photo's size: no arena keeps them after the erase.
        auto session = create_session(*path, device_, memory::per_run);
        if (!session) {
            return std::unexpected(loading_error("loading MI-GAN inpainter", std::move(session.error())));
        }
        // Set only after a successful load, so a failure is tried again by the next erase(), and
        // later calls reuse the session.
        inpainter_ = std::move(*session);
    }

    // Fresh buffers come as huge pages faulted in by several threads, so they cost little more than kept ones, and
    // a long-lived process keeps nothing of a large photo's erase for its later calls.
    std::vector<std::uint8_t> planes = zeroed_bytes(3 * n);
    std::vector<std::uint8_t> keep   = zeroed_bytes(n);
    // The mask is widened first and inverted afterwards. The other way round, the area to keep
    // would grow into the area to erase.
    dilate_mask_into(mask, w, h, erase_radius(w, h), keep);
    // One pass does both jobs for its range, inverting the mask and splitting the pixels into
    // planes. Ranges do not overlap, so the threads need no lock.
    support::parallel_for(n, pixels_per_share, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // The network's mask is the reverse of the caller's: 255 marks a pixel outside the
            // widened mask and 0 one inside it.
            keep[i] = keep[i] == 0 ? 255 : 0;
        }
        to_planes(image.bytes.data(), begin, end, n, planes.data());
    });
    // Unlike the image encoder's input, both tensors have a leading batch dimension of 1.
    const std::int64_t image_shape[] = {1, 3, h, w};
    const std::int64_t mask_shape[]  = {1, 1, h, w};
    auto               image_in      = tensor_over(planes.data(), planes.size(), image_shape, ort::element_uint8);
    if (!image_in) {
        return std::unexpected(std::move(image_in.error()));
    }
    auto mask_in = tensor_over(keep.data(), keep.size(), mask_shape, ort::element_uint8);
    if (!mask_in) {
        return std::unexpected(std::move(mask_in.error()));
    }
    const char * const     names[]  = {"image", "mask"};
    const OrtValue * const values[] = {image_in->get(), mask_in->get()};
    auto                   outputs  = run_session(inpainter_.get(), names, values);
    if (!outputs) {
        return std::unexpected(std::move(outputs.error()));
    }
    OrtValue * result_value = outputs->find("result");
    if (result_value == nullptr) {
        support::fatal("inpainter output result missing");
    }
    auto info = describe_value(result_value);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    if (!info->is_tensor || info->type != ort::element_uint8) {
        return std::unexpected(error::plain("inpainter output result is not a tensor of unsigned 8-bit integers"));
    }
    // Must come before the reads of dims[2] and dims[3], the height and width.
    if (info->dims.size() < 4) {
        support::fatal("inpainter output result has fewer than four dimensions");
    }
    const std::int64_t out_h = info->dims[2];
    const std::int64_t out_w = info->dims[3];
    if (out_h != h || out_w != w) {
        return std::unexpected(error::plain("inpaint output size mismatch: " + std::to_string(out_w) + "x" +
                                            std::to_string(out_h) + " vs " + std::to_string(w) + "x" +
                                            std::to_string(h)));
    }
    // The first two dimensions are not compared, so the element count is what guarantees that
    // three planes of n bytes can be read below.
    if (info->n_elements < 3 * n) {
        support::fatal("inpainter output result holds fewer than 3 x W x H values");
    }
    auto data = tensor_data(result_value);
    if (!data) {
        return std::unexpected(std::move(data.error()));
    }
    // Points into the outputs, so the pixels are copied into out before those are released.
    const auto * res = static_cast<const std::uint8_t *>(*data);
    rgb_image    out{w, h, zeroed_bytes(3 * n)};
    support::parallel_for(n, pixels_per_share, [&](std::size_t begin, std::size_t end) {
        // The reverse of to_planes(): pixel i takes its red from res[i], green from res[n + i] and
        // blue from res[2 * n + i], and goes to byte 3 * i of the result.
        planes_to_rgb(res + begin, res + n + begin, res + 2 * n + begin, end - begin, out.bytes.data() + 3 * begin);
    });
    return out;
}

}  // namespace engine
