// The tools: schemas, argument checks, and each tool as a short sequence of worker calls whose failures become
// sentences a user can act on.
#include "app/mcp-server/tools.h"

#include "app/worker/image_decode.h"
#include "app/worker/worker.h"
#include "support/fatal.h"
#include "support/json.h"
#include "support/os_error.h"
#include "support/path_text.h"

#include <fcntl.h>     // open
#include <sys/stat.h>  // stat
#include <unistd.h>    // access, close

#include <cerrno>     // errno
#include <algorithm>  // std::clamp, std::find
#include <cmath>      // std::lround
#include <new>        // std::bad_alloc

namespace mcp {

namespace {

using json = nlohmann::json;

// ---- schemas ---------------------------------------------------------------------------------------------------

json text_property(const char * description) {
    return json{{"type", "string"}, {"description", description}};
}

json image_property() {
    return text_property("Absolute path of the photo (PNG, JPEG, WebP, TIFF, BMP or GIF).");
}

json prompt_property() {
    return text_property("What to look for, in a few English words, e.g. \"person\" or \"power lines\".");
}

json box_property() {
    return json{{"type", "array"},
                {"items", {{"type", "number"}}},
                {"minItems", 4},
                {"maxItems", 4},
                {"description", "Where to look: [left, top, right, bottom] in pixels of the photo."}};
}

json indices_property() {
    return json{{"type", "array"},
                {"items", {{"type", "integer"}, {"minimum", 0}}},
                {"minItems", 1},
                {"description", "Which of the objects found to take (their index); all of them when left out."}};
}

json object_schema(json properties, json required) {
    return json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)},
                {"additionalProperties", false}};
}

json tool(const char * name, const char * title, const char * description, json input, json output,
          bool with_output_schema) {
    json entry{{"name", name}, {"title", title}, {"description", description}, {"inputSchema", std::move(input)}};
    if (with_output_schema) {
        entry["outputSchema"] = std::move(output);
    }
    return entry;
}

json integer_type() {
    return json{{"type", "integer"}};
}
json string_type() {
    return json{{"type", "string"}};
}
json nullable_string_type() {
    return json{{"type", json::array({"string", "null"})}};
}

// ---- argument checks -------------------------------------------------------------------------------------------

enum class arg_kind { path, text, box, indices, flag, paths };

struct arg_rule {
    const char * name;
    arg_kind     kind;
    bool         required;
};

struct tool_rules {
    const char *                    tool;
    std::initializer_list<arg_rule> args;
    bool                            needs_prompt_or_box;
};

const tool_rules all_rules[] = {
    {"find_objects",
     {{"image", arg_kind::path, true}, {"prompt", arg_kind::text, false}, {"box", arg_kind::box, false}},
     true},
    {"erase_objects",
     {{"image", arg_kind::path, true},
      {"prompt", arg_kind::text, false},
      {"box", arg_kind::box, false},
      {"indices", arg_kind::indices, false},
      {"output", arg_kind::path, false}},
     true},
    {"cut_out_objects",
     {{"image", arg_kind::path, true},
      {"prompt", arg_kind::text, false},
      {"box", arg_kind::box, false},
      {"indices", arg_kind::indices, false},
      {"output", arg_kind::path, false},
      {"separate", arg_kind::flag, false}},
     true},
    {"erase_in_images",
     {{"images", arg_kind::paths, true}, {"prompt", arg_kind::text, true}, {"output_dir", arg_kind::path, false}},
     false},
};

std::string trimmed(const std::string & text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Empty when the value has the kind's shape; else what is wrong with it.
std::string shape_fault(const json & value, arg_kind kind) {
    switch (kind) {
    case arg_kind::path:
        return value.is_string() && !value.get<std::string>().empty() ? "" : "must be a non-empty string";
    case arg_kind::text:
        return value.is_string() && !trimmed(value.get<std::string>()).empty() ? "" : "must be a non-blank string";
    case arg_kind::flag: return value.is_boolean() ? "" : "must be true or false";
    case arg_kind::box: {
        if (!value.is_array() || value.size() != 4) {
            return "must be [left, top, right, bottom]";
        }
        for (const auto & v : value) {
            if (!v.is_number()) {
                return "must hold four numbers";
            }
        }
        const bool spans =
            value[2].get<double>() > value[0].get<double>() && value[3].get<double>() > value[1].get<double>();
        return spans ? "" : "must have right > left and bottom > top";
    }
    case arg_kind::indices: {
        if (!value.is_array() || value.empty()) {
            return "must be a non-empty list of indices";
        }
        for (const auto & v : value) {
            if (!v.is_number_unsigned()) {
                return "must hold whole numbers from 0";
            }
        }
        return "";
    }
    case arg_kind::paths: {
        if (!value.is_array() || value.empty()) {
            return "must be a non-empty list of paths";
        }
        for (const auto & v : value) {
            if (!v.is_string() || v.get<std::string>().empty()) {
                return "must hold non-empty strings";
            }
        }
        return "";
    }
    }
    __builtin_unreachable();
}

// A sentence when a path argument of the right shape is refused as a path (support::path_from_text), else empty.
std::string path_text_fault(const std::string & key, const json & value, arg_kind kind) {
    if (kind == arg_kind::path) {
        auto path = support::path_from_text(value.get_ref<const std::string &>(), key);
        return path ? "" : path.error();
    }
    if (kind == arg_kind::paths) {
        for (std::size_t k = 0; k < value.size(); ++k) {
            const auto name = key + "[" + std::to_string(k) + "]";
            if (auto path = support::path_from_text(value[k].get_ref<const std::string &>(), name); !path) {
                return path.error();
            }
        }
    }
    return "";
}

// A path that check_tool_call has let through: an argument's value, or an item of one.
std::filesystem::path checked_path(const json & value, std::string_view name) {
    auto path = support::path_from_text(value.get_ref<const std::string &>(), name);
    if (!path) {
        support::fatal("a path argument passed the checks: " + path.error());
    }
    return std::move(*path);
}

std::filesystem::path path_argument(const json & args, const char * key) {
    return checked_path(args.at(key), key);
}

// ---- running ---------------------------------------------------------------------------------------------------

constexpr const char * not_downloaded =
    "Zorvik's networks are not downloaded yet. Open Zorvik, download them there, then try again.";

tool_result error_result(std::string sentence) {
    return tool_result{.is_error = true, .text = std::move(sentence), .structured = nullptr};
}

// Whether the client has cancelled the call. A tool checks between its steps and before it writes: a cancelled call
// writes nothing, and the runner sends no answer for it, so the result it returns is never seen.
bool cancelled(const app::worker::cancel_flag & cancel) {
    return cancel && cancel->load();
}

tool_result cancelled_result() {
    return error_result("cancelled");
}

// The worker's and the engine's words for memory running short, alone or before its cause.
bool names_want_of_memory(const std::string & reason) {
    return reason.starts_with("out of memory");
}

tool_result out_of_memory(const std::string & doing) {
    return error_result("There was not enough memory to " + doing +
                        ". Close other programs or use a smaller photo, then try again.");
}

tool_result from_failure(const link_failure & failure, const std::string & doing) {
    if (failure.networks_missing) {
        return error_result(not_downloaded);
    }
    if (names_want_of_memory(failure.text)) {
        return out_of_memory(doing);
    }
    return error_result("Zorvik could not " + doing + ": " + failure.text + ".");
}

std::string in_quotes(const std::string & text) {
    return "\"" + text + "\"";
}

// A sentence when the path is not absolute, else empty.
std::string relative_path_fault(const std::filesystem::path & path) {
    if (path.is_absolute()) {
        return "";
    }
    return "The path " + in_quotes(path.string()) +
           " is not absolute. Give the full path, such as /home/you/Pictures/photo.jpg, since the server may run in "
           "any folder.";
}

// A sentence when the optional path argument key is given but not absolute, else empty.
std::string optional_path_fault(const json & args, const char * key) {
    return args.contains(key) ? relative_path_fault(path_argument(args, key)) : "";
}

// A sentence when the input photo cannot be opened for a reason the user can see before reading it.
std::string input_fault(const std::filesystem::path & image) {
    if (auto fault = relative_path_fault(image); !fault.empty()) {
        return fault;
    }
    const std::string path = image.string();
    struct stat       info{};
    if (::stat(path.c_str(), &info) != 0) {
        const int cause = errno;
        if (cause == ENOENT || cause == ENOTDIR) {
            return "The file " + path + " does not exist.";
        }
        // A folder on the way that the server may not search, a loop of links, a name too long...
        return "The file " + path + " cannot be read: " + support::os_error_message(cause) + ".";
    }
    if (S_ISDIR(info.st_mode)) {
        return path + " is a folder, not an image file.";
    }
    // Without O_NONBLOCK a named pipe would hold the server until something writes into it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return "The file " + path + " cannot be read: " + support::os_error_message(errno) + ".";
    }
    ::close(fd);
    return "";
}

tool_result open_failure(const link_failure & failure, const std::string & path) {
    if (failure.networks_missing) {
        return error_result(not_downloaded);
    }
    const std::string prefix = "could not open image: ";
    if (!failure.text.starts_with(prefix)) {
        return from_failure(failure, "open " + path);
    }
    const std::string reason = failure.text.substr(prefix.size());
    // A file that was read until memory ran short is an image all the same.
    if (names_want_of_memory(reason)) {
        return out_of_memory("open " + path);
    }
    if (reason.find("too large") != std::string::npos) {
        return error_result("The image " + path + " is too large for Zorvik (" + reason + ").");
    }
    return error_result("The file " + path + " is not an image Zorvik can read (" + reason + ").");
}

// What a single-image tool found: the photo's size and the objects.
struct found_in_image {
    opened_image              size;
    std::vector<found_object> objects;
};

// The photo opened and searched; its argument is checked (photo_fault) before.
std::expected<found_in_image, tool_result> open_and_find(worker_link & link, const json & args,
                                                         const app::worker::cancel_flag & cancel) {
    const std::string image  = path_argument(args, "image").string();
    auto              opened = link.open(image);
    if (!opened) {
        return std::unexpected(open_failure(opened.error(), image));
    }
    if (cancelled(cancel)) {
        return std::unexpected(cancelled_result());
    }
    selection what;
    if (args.contains("prompt")) {
        what.text = trimmed(args.at("prompt").get<std::string>());
    }
    if (args.contains("box")) {
        const auto & b      = args.at("box");
        const double width  = opened->width;
        const double height = opened->height;
        const double left   = std::clamp(b[0].get<double>(), 0.0, width);
        const double top    = std::clamp(b[1].get<double>(), 0.0, height);
        const double right  = std::clamp(b[2].get<double>(), 0.0, width);
        const double bottom = std::clamp(b[3].get<double>(), 0.0, height);
        if (right <= left || bottom <= top) {
            return std::unexpected(error_result("The box lies outside the " + std::to_string(opened->width) + " x " +
                                                std::to_string(opened->height) + " pixel image."));
        }
        what.box = std::array<float, 4>{static_cast<float>(left / width), static_cast<float>(top / height),
                                        static_cast<float>(right / width), static_cast<float>(bottom / height)};
    }
    auto found = link.select(what);
    if (!found) {
        return std::unexpected(from_failure(found.error(), "search " + image));
    }
    if (found->empty()) {
        const std::string where = what.text ? "for " + in_quotes(*what.text) + " " : "in the box ";
        return std::unexpected(
            error_result("Nothing was found " + where + "in " + image + ". Try other words or another box."));
    }
    return found_in_image{*opened, std::move(*found)};
}

// "only 1 was found (index 0)", "3 were found, with indices 0 to 2".
std::string how_many_were_found(std::size_t n_found) {
    if (n_found == 0) {
        return "none were found";
    }
    if (n_found == 1) {
        return "only 1 was found (index 0)";
    }
    return std::to_string(n_found) + " were found, with indices 0 to " + std::to_string(n_found - 1);
}

// The chosen indices without repeats (all when none are named), or a sentence naming the first index that was not found.
std::expected<std::vector<std::uint64_t>, tool_result> chosen_indices(const json & args, std::size_t n_found) {
    std::vector<std::uint64_t> indices;
    if (!args.contains("indices")) {
        for (std::uint64_t k = 0; k < n_found; ++k) {
            indices.push_back(k);
        }
        return indices;
    }
    for (const auto & v : args.at("indices")) {
        const auto index = v.get<std::uint64_t>();
        if (index >= n_found) {
            return std::unexpected(error_result("There is no object " + std::to_string(index) + ": " +
                                                how_many_were_found(n_found) + "."));
        }
        // A repeated index names the same object: it is erased or cut out once and counted once.
        if (std::find(indices.begin(), indices.end(), index) == indices.end()) {
            indices.push_back(index);
        }
    }
    return indices;
}

// The output named by the client, or `{stem}{suffix}` beside the input.
std::filesystem::path output_path(const json & args, const char * key, const char * suffix) {
    if (args.contains(key)) {
        return path_argument(args, key);
    }
    const std::filesystem::path image = path_argument(args, "image");
    return image.parent_path() / (image.stem().string() + suffix);
}

long pixel(float fraction, std::uint32_t side) {
    return std::lround(static_cast<double>(fraction) * side);
}

// A success whose structured result is an object filled in by `fill`. Results are built member by member, not in
// the library's braced form, and released if filling fails: running out of memory while a result is made must be
// a bad_alloc for the runner to answer, not the end of the process (see support::release_json).
template <class Fill>
tool_result success(Fill && fill) {
    tool_result                  result{.is_error = false, .text = {}, .structured = json::object()};
    const support::json_releaser releases(result.structured);
    fill(result.structured);
    tool_result done = std::move(result);
    return done;
}

// A sentence when the photo argument names no file the server can read, else empty. Every tool on one photo checks
// it first: a call wrong in both its photo and its output is told about the photo, and the default output is placed
// beside a photo that is there.
std::string photo_fault(const json & args) {
    return input_fault(path_argument(args, "image"));
}

tool_result find_objects(worker_link & link, const json & args, const app::worker::cancel_flag & cancel) {
    if (auto fault = photo_fault(args); !fault.empty()) {
        return error_result(fault);
    }
    auto found = open_and_find(link, args, cancel);
    if (!found) {
        return found.error();
    }
    return success([&](json & result) {
        result["width"]   = found->size.width;
        result["height"]  = found->size.height;
        result["objects"] = json::array();
        for (const auto & object : found->objects) {
            const auto & b     = object.box;
            json &       entry = result["objects"].emplace_back(json::object());
            entry["index"]     = object.index;
            entry["score"]     = object.score;
            entry["box"]       = json::array({pixel(b[0], found->size.width), pixel(b[1], found->size.height),
                                              pixel(b[2], found->size.width), pixel(b[3], found->size.height)});
        }
    });
}

// A sentence when the output (an absolute path) cannot be written for a reason seen before any work: its folder is
// missing, not a folder or closed to this user, or the output the client named is a folder itself (a default name
// that is taken, by a folder or anything else, takes a number instead). Else empty.
std::string output_place_fault(const std::filesystem::path & output, bool named) {
    const std::filesystem::path folder = output.parent_path();
    struct stat                 info{};
    if (::stat(folder.c_str(), &info) != 0) {
        const int cause = errno;
        if (cause == ENOENT || cause == ENOTDIR) {
            return "The folder " + folder.string() + " to write " + output.filename().string() +
                   " into does not exist. Create it first, or name another output.";
        }
        return "The folder " + folder.string() + " to write " + output.filename().string() +
               " into cannot be reached: " + support::os_error_message(cause) + ".";
    }
    if (!S_ISDIR(info.st_mode)) {
        return folder.string() + " is not a folder, so " + output.filename().string() + " cannot be written in it.";
    }
    if (named && ::stat(output.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return "The output " + output.string() + " is a folder. Name the file to write instead.";
    }
    // Writing a file into a folder takes the right to write to it and to search it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "The folder " + folder.string() + " to write " + output.filename().string() +
               " into cannot be written to: " + support::os_error_message(errno) + ". Name another output.";
    }
    return "";
}

// What erase_objects and cut_out_objects start with, once their photo and output are checked: the photo opened and
// searched, and the chosen indices of what was found.
std::expected<std::vector<std::uint64_t>, tool_result> objects_to_act_on(worker_link & link, const json & args,
                                                                         const app::worker::cancel_flag & cancel) {
    if (cancelled(cancel)) {
        return std::unexpected(cancelled_result());
    }
    auto found = open_and_find(link, args, cancel);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (cancelled(cancel)) {
        return std::unexpected(cancelled_result());
    }
    return chosen_indices(args, found->objects.size());
}

tool_result erase_objects(worker_link & link, const json & args, const app::worker::cancel_flag & cancel) {
    if (auto fault = photo_fault(args); !fault.empty()) {
        return error_result(fault);
    }
    if (auto fault = optional_path_fault(args, "output"); !fault.empty()) {
        return error_result(fault);
    }
    const std::filesystem::path output = output_path(args, "output", "_erased.png");
    if (auto fault = output_place_fault(output, args.contains("output")); !fault.empty()) {
        return error_result(fault);
    }
    auto indices = objects_to_act_on(link, args, cancel);
    if (!indices) {
        return indices.error();
    }
    if (auto erased = link.erase(*indices); !erased) {
        return from_failure(erased.error(), "erase the objects");
    }
    // Made before the file is written, so that nothing that can run out of memory comes after it.
    tool_result done = success([&](json & result) {
        result["output"] = output.string();
        result["erased"] = indices->size();
    });
    // The erase is the long step: a cancel that came during it leaves the result unwritten.
    if (cancelled(cancel)) {
        support::release_json(done.structured);
        return cancelled_result();
    }
    // The name the client gave is replaced, as asked; the default one never is, and the file may get a number: the
    // answer takes the name written, moved in without allocating.
    auto saved = link.save(output, !args.contains("output"));
    if (!saved) {
        support::release_json(done.structured);
        return from_failure(saved.error(), "write the result");
    }
    done.wrote_files                                         = true;
    done.structured.find("output")->get_ref<std::string &>() = std::move(*saved);
    return done;
}

// A sentence when the output named is not a PNG file, else empty: a cut-out needs its transparency, and the worker
// would write any other format it knows (a JPEG of the crop with its background) as the extension says.
std::string cutout_output_fault(const json & args) {
    if (!args.contains("output")) {
        return "";
    }
    const std::filesystem::path output = path_argument(args, "output");
    if (app::worker::format_from_extension(output) == app::worker::image_format::png) {
        return "";
    }
    return "The output must be a PNG file (ending in .png), since a cut-out is transparent: " +
           in_quotes(output.string()) + " is not.";
}

tool_result cut_out_objects(worker_link & link, const json & args, const app::worker::cancel_flag & cancel) {
    if (auto fault = photo_fault(args); !fault.empty()) {
        return error_result(fault);
    }
    if (auto fault = optional_path_fault(args, "output"); !fault.empty()) {
        return error_result(fault);
    }
    if (auto fault = cutout_output_fault(args); !fault.empty()) {
        return error_result(fault);
    }
    const std::filesystem::path output = output_path(args, "output", "_cutout.png");
    // With separate, the files go beside output, and output itself is written when one object is taken: a folder
    // there is wrong either way, and is refused before the search tells which.
    if (auto fault = output_place_fault(output, args.contains("output")); !fault.empty()) {
        return error_result(fault);
    }
    auto indices = objects_to_act_on(link, args, cancel);
    if (!indices) {
        return indices.error();
    }
    const bool separate = args.value("separate", false) && indices->size() >= 2;
    // Made before the files are written, so that nothing that can run out of memory comes after them.
    tool_result done = success([&](json & result) {
        json & outputs = result["outputs"] = json::array();
        if (!separate) {
            outputs.push_back(output.string());
        }
        for (std::size_t n = 1; separate && n <= indices->size(); ++n) {
            outputs.push_back(app::worker::separate_cutout_path(output, n).string());
        }
    });
    if (cancelled(cancel)) {
        support::release_json(done.structured);
        return cancelled_result();
    }
    // As erase_objects' output; the numbered files of separate are never replaced either.
    auto written = link.export_cutout(*indices, output, separate, !args.contains("output"));
    if (!written) {
        support::release_json(done.structured);
        return from_failure(written.error(), "write the cut-out");
    }
    done.wrote_files = true;
    // The names written, each moved into its place without allocating (a number taken where a name was there).
    json & outputs = *done.structured.find("outputs");
    for (std::size_t k = 0; k < outputs.size() && k < written->size(); ++k) {
        outputs[k].get_ref<std::string &>() = std::move((*written)[k]);
    }
    return done;
}

void fill_batch_file(json & entry, const batch_file & file) {
    entry["image"]  = file.path.string();
    entry["output"] = nullptr;
    entry["erased"] = file.found;
    entry["error"]  = nullptr;
    if (file.error) {
        entry["error"] = *file.error;
    } else if (file.found == 0 || !file.output) {
        entry["error"] = "nothing found";
    } else {
        entry["output"] = *file.output;
    }
}

tool_result erase_in_images(worker_link & link, const json & args, const tool_context & context) {
    std::vector<std::filesystem::path> paths;
    for (const auto & v : args.at("images")) {
        auto path = checked_path(v, "images[]");
        if (auto fault = relative_path_fault(path); !fault.empty()) {
            return error_result(fault);
        }
        paths.push_back(std::move(path));
    }
    if (auto fault = optional_path_fault(args, "output_dir"); !fault.empty()) {
        return error_result(fault);
    }
    std::optional<std::filesystem::path> out_dir;
    if (args.contains("output_dir")) {
        out_dir = path_argument(args, "output_dir");
    }
    std::uint64_t n_done = 0;
    auto done = link.batch(std::move(paths), trimmed(args.at("prompt").get<std::string>()), out_dir, context.cancel,
                           [&](const batch_file & file, std::uint64_t total) {
                               ++n_done;
                               if (!context.progress) {
                                   return;
                               }
                               // A progress note answers nothing: without memory for it, it is left out and the
                               // batch goes on.
                               try {
                                   const std::string what =
                                       file.error ? "failed" : std::to_string(file.found) + " erased";
                                   context.progress(n_done, total, file.path.filename().string() + ": " + what);
                               } catch (const std::bad_alloc &) {
                               }
                           });
    if (!done) {
        return from_failure(done.error(), "run the batch");
    }
    // The files are written: the result gets the reserve's second chance.
    return link.reserve().retrying([&] {
        return success([&](json & result) {
            json & files = result["files"] = json::array();
            for (const auto & file : *done) {
                fill_batch_file(files.emplace_back(json::object()), file);
            }
        });
    });
}

}  // namespace

json tool_list(bool with_output_schema) {
    const json object_item =
        object_schema(json{{"index", integer_type()},
                           {"score", json{{"type", "number"}}},
                           {"box",
                            json{{"type", "array"}, {"items", integer_type()}, {"minItems", 4}, {"maxItems", 4}}}},
                      json{"index", "score", "box"});
    const json file_item = object_schema(json{{"image", string_type()},
                                              {"output", nullable_string_type()},
                                              {"erased", integer_type()},
                                              {"error", nullable_string_type()}},
                                         json{"image", "output", "erased", "error"});
    json       tools     = json::array();
    tools.push_back(tool(
        "find_objects", "Find objects in a photo",
        "Finds the objects a text prompt names, or the object inside a box, in one photo. Answers each object's "
        "index (for erase_objects and cut_out_objects), score and box in pixels [left, top, right, bottom], and the "
        "photo's size. Give a prompt, a box, or both.",
        object_schema(json{{"image", image_property()}, {"prompt", prompt_property()}, {"box", box_property()}},
                      json{"image"}),
        object_schema(json{{"width", integer_type()},
                           {"height", integer_type()},
                           {"objects", json{{"type", "array"}, {"items", object_item}}}},
                      json{"width", "height", "objects"}),
        with_output_schema));
    tools.push_back(tool(
        "erase_objects", "Erase objects from a photo",
        "Finds objects as find_objects does, erases them (all found, or those at indices) by filling them in from "
        "their surroundings, and writes the result: to output, or to {name}_erased.png beside the photo; when that "
        "name is taken (by a file, a folder or a link), to {name}_erased_2.png, _3, ... instead. Nothing is replaced "
        "unless output names it. Answers the file written.",
        object_schema(json{{"image", image_property()},
                           {"prompt", prompt_property()},
                           {"box", box_property()},
                           {"indices", indices_property()},
                           {"output", text_property("Absolute path of the file to write: PNG or JPEG, by its "
                                                    "extension (.png, .jpg, .jpeg).")}},
                      json{"image"}),
        object_schema(json{{"output", string_type()}, {"erased", integer_type()}}, json{"output", "erased"}),
        with_output_schema));
    tools.push_back(
        tool("cut_out_objects", "Cut objects out of a photo",
             "Finds objects as find_objects does and writes them (all found, or those at indices) as a transparent PNG "
             "cropped to the objects: to output, or to {name}_cutout.png beside the photo (_2, _3, ... when taken). "
             "With separate, each object goes to its own file {output name}_1.png, _2.png, ... beside output, "
             "passing over the numbers taken. Nothing is replaced unless output names it. Answers the files written.",
             object_schema(json{{"image", image_property()},
                                {"prompt", prompt_property()},
                                {"box", box_property()},
                                {"indices", indices_property()},
                                {"output", text_property("Absolute path of the PNG file to write (ending in .png).")},
                                {"separate", json{{"type", "boolean"},
                                                  {"description", "One file per object instead of one for all."}}}},
                           json{"image"}),
             object_schema(json{{"outputs", json{{"type", "array"}, {"items", string_type()}}}}, json{"outputs"}),
             with_output_schema));
    tools.push_back(
        tool("erase_in_images", "Erase objects from many photos",
             "Erases whatever the prompt finds in each photo and writes {name}_erased.png, into output_dir or beside "
             "each photo; a name that is taken (by a file, a folder, a link, or this call) gets a number "
             "({name}_erased_2.png, ...), and nothing is replaced. Reports "
             "progress per photo and stops when cancelled. Answers, per photo, the file written or why none was.",
             object_schema(json{{"images", json{{"type", "array"},
                                                {"items", string_type()},
                                                {"minItems", 1},
                                                {"description", "Absolute paths of the photos."}}},
                                {"prompt", prompt_property()},
                                {"output_dir", text_property("Absolute path of the folder to write into (created when "
                                                             "missing).")}},
                           json{"images", "prompt"}),
             object_schema(json{{"files", json{{"type", "array"}, {"items", file_item}}}}, json{"files"}),
             with_output_schema));
    return tools;
}

std::expected<tool_call, std::string> check_tool_call(std::string_view name, const json & arguments) {
    const tool_rules * rules = nullptr;
    for (const auto & candidate : all_rules) {
        if (name == candidate.tool) {
            rules = &candidate;
        }
    }
    if (rules == nullptr) {
        return std::unexpected("Unknown tool: " + std::string(name));
    }
    if (!arguments.is_object()) {
        return std::unexpected(std::string("arguments must be an object"));
    }
    for (const auto & [key, value] : arguments.items()) {
        const arg_rule * rule = nullptr;
        for (const auto & candidate : rules->args) {
            if (key == candidate.name) {
                rule = &candidate;
            }
        }
        if (rule == nullptr) {
            return std::unexpected("unknown argument: " + key);
        }
        if (auto fault = shape_fault(value, rule->kind); !fault.empty()) {
            return std::unexpected(key + " " + fault);
        }
        if (auto fault = path_text_fault(key, value, rule->kind); !fault.empty()) {
            return std::unexpected(std::move(fault));
        }
    }
    for (const auto & rule : rules->args) {
        if (rule.required && !arguments.contains(rule.name)) {
            return std::unexpected("missing argument: " + std::string(rule.name));
        }
    }
    if (rules->needs_prompt_or_box && !arguments.contains("prompt") && !arguments.contains("box")) {
        return std::unexpected(std::string("give a prompt, a box, or both"));
    }
    return tool_call{std::string(name), arguments};
}

tool_result run_tool(worker_link & link, const tool_call & call, const tool_context & context) {
    if (call.name == "find_objects") {
        return find_objects(link, call.arguments, context.cancel);
    }
    if (call.name == "erase_objects") {
        return erase_objects(link, call.arguments, context.cancel);
    }
    if (call.name == "cut_out_objects") {
        return cut_out_objects(link, call.arguments, context.cancel);
    }
    return erase_in_images(link, call.arguments, context);
}

json tool_result_json(const tool_result & result, bool structured) {
    // Member by member and released on failure (see success above): the tool runner makes every answer here.
    json                         reply = json::object();
    const support::json_releaser releases(reply);
    // Each array and object is made before anything is put in it: the library's conversion of a null value on the
    // first emplace_back or [] leaves a broken value behind when it runs out of memory.
    json & text  = (reply["content"] = json::array()).emplace_back(json::object());
    text["type"] = "text";
    text["text"] =
        result.is_error ? result.text : result.structured.dump(-1, ' ', false, json::error_handler_t::replace);
    reply["isError"] = result.is_error;
    if (!result.is_error && structured) {
        reply["structuredContent"] = result.structured;
    }
    json answer = std::move(reply);
    return answer;
}

}  // namespace mcp
