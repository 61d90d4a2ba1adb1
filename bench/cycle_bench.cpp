// One editing cycle as the worker runs it, on photos of 1, 12 and 48 megapixels: open a JPEG (decode, preview,
// image encoding), a text selection, a cropped cut-out saved as PNG, the erase mask, an erase (with the new
// preview and encoding), and a save as PNG and as JPEG. Each step calls the functions the worker's handlers call,
// on one Engine and one ImageSession kept across the cycle, in a process with the allocator as the program has it.
//
// A step spreads some of its work over threads, so what the user waits for is wall time: that is a step's figure.
// Next to it stands the processor time the whole process spent, every thread summed, so the reader sees the cores
// a step costs. The networks are the stand-ins and only the work around them is measured, so their share is taken
// out (step_clock.h): from the wall time, the wall time inside ONNX Runtime's Run; from the processor time, the
// calling thread's time inside Run and all that the threads outliving the step spent during it (the only such
// threads are ONNX Runtime's pool, which keeps spinning a little after Run returns; the threads our code starts end
// with their call).
//
// Prints one JSON object per line: name ("cycle_12mp/open", ..., "cycle_12mp/cycle" for the sum of the steps),
// seconds (wall, median over the runs), cpu_seconds (processor time, median) and runs. "cycle_12mp/open_oriented"
// is the open step alone on the same photo stored as a phone held upright stores it (a quarter turn and EXIF
// Orientation 6), so the cost of the turn shows next to "open". It also writes what the reference
// (cycle_reference.py) needs to repeat the steps on the same inputs: the JPEGs, and the selection's masks and boxes.
//
//     cycle_bench --models DIR --inputs DIR [--runs N] [--sizes 1,12,48]
#include "app/worker/events.h"
#include "app/worker/exif_orientation.h"
#include "app/worker/image_io.h"
#include "app/worker/masks.h"
#include "app/worker/preview.h"
#include "app/worker/recording_app.h"
#include "engine/engine.h"
#include "bench_inputs.h"
#include "step_clock.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string & text) {
    std::fprintf(stderr, "cycle_bench: %s\n", text.c_str());
    std::exit(1);
}

template <class T>
T must(std::expected<T, std::string> value, const char * what) {
    if (!value) {
        die(std::string(what) + ": " + value.error());
    }
    return std::move(*value);
}

template <class T>
T must(engine::result<T> value, const char * what) {
    if (!value) {
        die(std::string(what) + ": " + value.error().describe());
    }
    return std::move(*value);
}

void must(std::expected<void, std::string> value, const char * what) {
    if (!value) {
        die(std::string(what) + ": " + value.error());
    }
}


using bench::step_clock;
using bench::step_time;

constexpr const char * step_names[] = {"open",  "text_selection", "cutout_crop", "erase_mask",
                                       "erase", "save_png",       "save_jpeg"};

struct size_case {
    int           megapixels;
    std::uint32_t width;
    std::uint32_t height;
};

// What the text prompt finds on the photo: the bright corner and the dark one (two tokens, two instances).
constexpr const char * prompt_text = "a cat";

// The open step: decode, preview, image encoding and the answer.
app::worker::ImageSession open_photo(engine::Engine & eng, app::worker::testing::recording_app & app,
                                     const fs::path & source, std::uint64_t & id) {
    auto image     = must(app::worker::read_image_file(source), "open");
    auto preview   = must(app::worker::write_preview(app, ++id, image), "preview");
    auto embedding = must(eng.encode_image(image), "encode");
    (void)app::worker::emit_opened(app, app::worker::OpenedPayload{.id           = id,
                                                                   .width        = image.width,
                                                                   .height       = image.height,
                                                                   .preview_path = preview.string()});
    return app::worker::ImageSession{.image       = std::move(image),
                                     .embedding   = std::move(embedding),
                                     .instances   = {},
                                     .undo_stack  = {},
                                     .icc_profile = {}};
}

// The picture as a phone stores a photo taken upright: turned a quarter anticlockwise, with the EXIF Orientation 6
// (a big-endian TIFF header and one IFD holding only the tag) that turns it back.
std::vector<std::uint8_t> oriented_jpeg(const engine::rgb_image & upright) {
    auto stored = upright;
    app::worker::apply_orientation(stored, app::worker::orientation::left_bottom);
    auto                          jpeg = must(app::worker::encode_jpeg(app::worker::pixel_view_of(stored), 90), "jpeg");
    static constexpr std::uint8_t app1[] =
        {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0,    0,                 // APP1, its length, the EXIF header
         'M',  'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,                          // TIFF header, IFD0 at 8
         0x00, 0x01,                                                              // one entry:
         0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00,  // Orientation, SHORT, 1, value 6
         0x00, 0x00, 0x00, 0x00};                                                 // no next IFD
    jpeg.insert(jpeg.begin() + 2, std::begin(app1), std::end(app1));              // after SOI
    return jpeg;
}

void write_file(const fs::path & path, const std::vector<std::uint8_t> & bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs one cycle; returns each step's own time, in step_names order.
std::vector<step_time> run_cycle(engine::Engine & eng, app::worker::testing::recording_app & app,
                                 const fs::path & source, const fs::path & out, std::uint64_t & id) {
    std::vector<step_time>                   t;
    std::optional<app::worker::ImageSession> session;
    {
        const step_clock clock;
        session.emplace(open_photo(eng, app, source, id));
        t.push_back(clock.elapsed());
    }
    {
        const step_clock clock;
        session->instances = must(eng.segment(session->embedding, engine::Prompt::text(prompt_text)), "segment");
        std::vector<app::worker::Instance> instances;
        for (std::size_t k = 0; k < session->instances.size(); ++k) {
            const auto & d = session->instances[k];
            instances.push_back({.index    = k,
                                 .score    = d.score,
                                 .bbox     = d.bbox,
                                 .mask_png = must(app::worker::mask_to_png_base64(d.mask), "mask png")});
        }
        (void)app::worker::emit_result(app, app::worker::ResultPayload{.id        = ++id,
                                                                       .ok        = true,
                                                                       .kind      = "text",
                                                                       .instances = std::move(instances),
                                                                       .error     = std::nullopt});
        t.push_back(clock.elapsed());
    }
    if (session->instances.size() < 2) {
        die("the prompt found fewer than two instances");
    }
    const std::uint64_t first[] = {0};
    {
        const step_clock clock;
        auto cut = must(app::worker::build_cutout(session->image, session->instances, first, true), "cut-out");
        must(app::worker::write_image_file(out / "cutout.png", app::worker::pixel_view_of(cut)), "cut-out write");
        t.push_back(clock.elapsed());
    }
    std::vector<std::uint8_t> mask;
    {
        const step_clock clock;
        mask = must(app::worker::union_selected_masks(session->instances, first, session->image.width,
                                                      session->image.height),
                    "erase mask");
        t.push_back(clock.elapsed());
    }
    {
        const step_clock clock;
        auto             erased = must(eng.erase(session->image, mask), "erase");
        mask.clear();
        mask.shrink_to_fit();
        session->undo_stack.push_back(std::move(session->image));
        (void)must(app::worker::set_current_image(app, eng, *session, ++id, erased, true), "new image");
        t.push_back(clock.elapsed());
    }
    {
        const step_clock clock;
        must(app::worker::write_image_file(out / "saved.png", app::worker::pixel_view_of(session->image)), "save png");
        t.push_back(clock.elapsed());
    }
    {
        const step_clock clock;
        must(app::worker::write_image_file(out / "saved.jpg", app::worker::pixel_view_of(session->image)), "save jpeg");
        t.push_back(clock.elapsed());
    }
    (void)app.take();
    return t;
}

// The selection the reference repeats: the masks (float32, 288 x 288 each) and boxes (float32 x 4 each) of every
// instance the prompt finds, in the engine's order.
void write_selection(engine::Engine & eng, const fs::path & source, const fs::path & stem) {
    const auto    image     = must(app::worker::read_image_file(source), "open");
    const auto    embedding = must(eng.encode_image(image), "encode");
    const auto    found     = must(eng.segment(embedding, engine::Prompt::text(prompt_text)), "segment");
    std::ofstream masks(stem.string() + ".masks.f32", std::ios::binary);
    std::ofstream boxes(stem.string() + ".boxes.f32", std::ios::binary);
    for (const auto & d : found) {
        masks.write(reinterpret_cast<const char *>(d.mask.data()),
                    static_cast<std::streamsize>(d.mask.size() * sizeof(float)));
        boxes.write(reinterpret_cast<const char *>(d.bbox.data()), sizeof(d.bbox));
    }
    if (!masks || !boxes) {
        die("could not write the selection next to " + stem.string());
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char ** argv) {
    fs::path         models;
    fs::path         inputs;
    int              runs = 5;
    std::vector<int> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string arg       = argv[i];
        const bool        has_value = i + 1 < argc;
        if (arg == "--models" && has_value) {
            models = argv[++i];
        } else if (arg == "--inputs" && has_value) {
            inputs = argv[++i];
        } else if (arg == "--runs" && has_value) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--sizes" && has_value) {
            std::string list = argv[++i];
            for (std::size_t p = 0; p < list.size();) {
                const std::size_t comma = std::min(list.find(',', p), list.size());
                wanted.push_back(std::atoi(list.substr(p, comma - p).c_str()));
                p = comma + 1;
            }
        } else {
            die("usage: cycle_bench --models DIR --inputs DIR [--runs N] [--sizes 1,12,48]");
        }
    }
    if (models.empty() || inputs.empty()) {
        die("usage: cycle_bench --models DIR --inputs DIR [--runs N] [--sizes 1,12,48]");
    }
    if (wanted.empty()) {
        wanted = {1, 12, 48};
    }
    const size_case cases[] = {{1, 1152, 864}, {12, 4000, 3000}, {48, 8000, 6000}};

    fs::create_directories(inputs);
    const test_support::temp_folder     scratch_folder;  // this run's own: runs of other users or at once never meet
    const fs::path &                    scratch = scratch_folder.path();
    app::worker::testing::recording_app app(scratch / "cache");
    auto                                eng = must(engine::Engine::load(models, false, engine::Device::Cpu), "load");
    std::uint64_t                       id  = 0;

    for (const size_case & c : cases) {
        if (std::find(wanted.begin(), wanted.end(), c.megapixels) == wanted.end()) {
            continue;
        }
        const std::string tag      = "cycle_" + std::to_string(c.megapixels) + "mp";
        const fs::path    source   = inputs / (tag + ".jpg");
        const fs::path    oriented = inputs / (tag + "_oriented.jpg");
        {
            const auto picture = bench::gradient_photo(c.width, c.height);
            write_file(source, must(app::worker::encode_jpeg(app::worker::pixel_view_of(picture), 90), "jpeg"));
            write_file(oriented, oriented_jpeg(picture));
        }
        write_selection(eng, source, inputs / tag);
        (void)run_cycle(eng, app, source, scratch, id);  // warm-up: loads the inpainter, fills the caches
        (void)open_photo(eng, app, oriented, id);
        (void)app.take();
        std::map<std::string, std::vector<double>> wall;
        std::map<std::string, std::vector<double>> cpu;
        for (int r = 0; r < runs; ++r) {
            const std::vector<step_time> t = run_cycle(eng, app, source, scratch, id);
            step_time                    total;
            for (std::size_t k = 0; k < t.size(); ++k) {
                wall[step_names[k]].push_back(t[k].wall_s);
                cpu[step_names[k]].push_back(t[k].cpu_s);
                total.wall_s += t[k].wall_s;
                total.cpu_s += t[k].cpu_s;
            }
            wall["cycle"].push_back(total.wall_s);
            cpu["cycle"].push_back(total.cpu_s);
            // Right after the cycle's own open, so that both opens see the same machine.
            const step_clock clock;
            (void)open_photo(eng, app, oriented, id);
            const step_time oriented_open = clock.elapsed();
            wall["open_oriented"].push_back(oriented_open.wall_s);
            cpu["open_oriented"].push_back(oriented_open.cpu_s);
            (void)app.take();
        }
        for (const auto & [step, values] : wall) {
            std::printf("{\"name\": \"%s/%s\", \"seconds\": %.6f, \"cpu_seconds\": %.6f, \"runs\": %d}\n", tag.c_str(),
                        step.c_str(), median(values), median(cpu[step]), runs);
        }
        std::fflush(stdout);
    }
    return 0;
}
