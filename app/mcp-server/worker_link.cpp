// The worker link: the host the worker sees (events into a queue, a private cache folder, no clipboard), the lazy
// start with the program's engine configuration, and one wait per request for the event that answers it.
#include "app/mcp-server/worker_link.h"

#include "app/mcp-server/previews.h"
#include "app/shell/app_state.h"
#include "app/shell/host.h"
#include "app/shell/settings.h"
#include "app/worker/events.h"
#include "app/worker/worker.h"
#include "desktop/folders.h"
#include "support/thread.h"

#include <sys/stat.h>  // stat

#include <list>          // std::list
#include <system_error>  // std::error_code

namespace mcp {

struct posted_event {
    std::string event;
    std::string json_text;
};

namespace {

std::optional<std::filesystem::path> known(const desktop::path_result & folder) {
    if (!folder) {
        return std::nullopt;
    }
    return *folder;
}

bool file_exists(const std::filesystem::path & path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// The segmentation networks the engine opens at load; the inpainter is looked for only when erasing.
bool has_segmentation_networks(const app::worker::EngineConfig & config) {
    const char * suffix = config.fp16 ? "_fp16.onnx" : ".onnx";
    for (const char * stem : {"sam3_image_encoder", "sam3_language_encoder", "sam3_decoder"}) {
        if (!file_exists(config.model_dir / (std::string(stem) + suffix))) {
            return false;
        }
    }
    return true;
}

// The engine's text for a network file it could not find, wherever in the chain it shows.
bool names_missing_model(const std::string & text) {
    return text.find("model file not found") != std::string::npos;
}

batch_file batch_file_of(const nlohmann::json & payload) {
    batch_file file{.path   = payload.value("path", std::string()),
                    .found  = payload.value("found", std::uint64_t{0}),
                    .output = std::nullopt,
                    .error  = std::nullopt};
    if (const auto output = payload.find("output"); output != payload.end() && output->is_string()) {
        file.output = output->get<std::string>();
    }
    if (const auto error = payload.find("error"); error != payload.end() && error->is_string()) {
        file.error = error->get<std::string>();
    }
    return file;
}

void remove_preview(const nlohmann::json & payload) {
    const auto preview = payload.find("previewPath");
    if (preview != payload.end() && preview->is_string()) {
        std::error_code ignored;
        std::filesystem::remove(preview->get<std::string>(), ignored);
    }
}

// The digest an opened event carries (64 hexadecimal digits), or none when it carries none.
std::optional<app::worker::content_digest> digest_in(const nlohmann::json & payload) {
    const auto text = payload.find("contentDigest");
    if (text == payload.end() || !text->is_string()) {
        return std::nullopt;
    }
    const std::string & digits = text->get_ref<const std::string &>();
    if (digits.size() != 2 * app::worker::content_digest_bytes) {
        return std::nullopt;
    }
    const auto value_of = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    app::worker::content_digest digest{};
    for (std::size_t k = 0; k < digest.size(); ++k) {
        const int high = value_of(digits[2 * k]);
        const int low  = value_of(digits[2 * k + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        digest[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

}  // namespace

// The worker's window onto this server. Events go into a queue the tool runner reads; previews go to a folder of
// this process's own, so that they never replace those of a program window or another server open at the same
// time, and every end of the process removes them.
class mcp_host final : public app::shell::shell_host {
public:
    explicit mcp_host(app::worker::channel_sender<posted_event> events) : events_tx_(std::move(events)) {}
    ~mcp_host() override { previews::worker_answered(); }
    mcp_host(const mcp_host &)             = delete;
    mcp_host & operator=(const mcp_host &) = delete;

    std::expected<void, std::string> emit(std::string_view event_name, std::string_view json_text) override {
        previews::worker_answered();
        if (!events_tx_.send(posted_event{std::string(event_name), std::string(json_text)})) {
            return std::unexpected(std::string("the server is no longer listening"));
        }
        return {};
    }
    // The event's node of the queue is made here, so that the send only links it in.
    std::unique_ptr<app::worker::ready_event> prepare(std::string_view event_name, std::string json_text) override {
        class queued_later final : public app::worker::ready_event {
        public:
            queued_later(app::worker::channel_sender<posted_event> & events, std::list<posted_event> node)
                : events_(events), node_(std::move(node)) {}
            std::string & text() noexcept override { return node_.front().json_text; }
            bool          send() noexcept override {
                previews::worker_answered();
                return events_.send_nodes(std::move(node_));
            }

        private:
            app::worker::channel_sender<posted_event> & events_;
            std::list<posted_event>                     node_;
        };
        std::list<posted_event> node;
        node.push_back(posted_event{std::string(event_name), std::move(json_text)});
        return std::make_unique<queued_later>(events_tx_, std::move(node));
    }
    std::expected<std::filesystem::path, std::string> cache_dir() override {
        auto folder = desktop::cache_dir();
        if (!folder) {
            return folder;
        }
        return previews::begin_write(*folder / "mcp-server");
    }
    std::expected<void, std::string> write_clipboard_image(std::span<const std::uint8_t>, std::uint32_t,
                                                           std::uint32_t) override {
        return std::unexpected(std::string("no clipboard in the MCP server"));
    }
    std::optional<std::filesystem::path> app_data_dir() override { return known(desktop::config_dir()); }
    std::optional<std::filesystem::path> app_local_data_dir() override { return known(desktop::data_dir()); }
    std::optional<std::filesystem::path> user_config_base() override { return known(desktop::user_config_base()); }
    std::optional<std::filesystem::path> executable_dir() override { return known(desktop::executable_dir()); }
    std::expected<void, std::string>     open_url(std::string_view) override {
        return std::unexpected(std::string("the MCP server opens no web pages"));
    }
    std::string                      version_text() override { return ZORVIK_VERSION; }
    void                             ask_before_close(bool) override {}
    std::expected<void, std::string> answer_close_request(bool) override {
        return std::unexpected(std::string("the MCP server has no window"));
    }

private:
    app::worker::channel_sender<posted_event> events_tx_;
};

worker_link::worker_link(worker_body body) : body_(body), status_(app::worker::make_shared_status()) {}

worker_link::~worker_link() = default;

link_result<void> worker_link::start() {
    if (started_) {
        return {};
    }
    auto [events_tx, events_rx]                              = app::worker::make_channel<posted_event>();
    app::worker::channel_sender<posted_event> events_hang_up = events_tx;
    auto                                      host           = std::make_shared<mcp_host>(std::move(events_tx));
    app::worker::EngineConfig config = engine_config(*host, app::shell::load_settings(host->app_data_dir()));
    if (!has_segmentation_networks(config)) {
        return std::unexpected(link_failure{"no networks in " + config.model_dir.string(), true});
    }
    auto [tx, rx] = app::worker::make_request_channel();
    // The worker thread holds the only host, so the events close when the thread ends. A thread that fatal() parks
    // ends nothing and keeps the host: its notice closes the events instead.
    auto started =
        support::spawn_detached("worker", 2 * 1024 * 1024,
                                [body = body_, host = std::move(host), hang_up = std::move(events_hang_up),
                                 config = std::move(config), rx = std::move(rx), status = status_]() mutable {
                                    const support::fatal_end_notice closes_events(
                                        [&hang_up]() noexcept { hang_up.close_for_all(); });
                                    body(std::move(host), std::move(config), std::move(rx), status);
                                });
    if (!started) {
        return std::unexpected(link_failure{"could not start the worker: " + started.error(), false});
    }
    events_   = std::move(events_rx);
    requests_ = std::move(tx);
    started_  = true;
    return {};
}

link_failure worker_link::failure_of(const nlohmann::json & payload, const char * key) const {
    std::string text  = "the worker gave no reason";
    const auto  found = payload.find(key);
    if (found != payload.end() && found->is_string()) {
        text = found->get<std::string>();
    }
    // While the engine failed to load, every answer carries the load failure.
    const app::worker::Status status = read_status(status_);
    if (status.state == "error" && status.message) {
        return link_failure{*status.message, names_missing_model(*status.message)};
    }
    return link_failure{text, names_missing_model(text)};
}

link_result<worker_link::answer> worker_link::call(app::worker::Request                        request,
                                                   const std::function<void(const answer &)> & on_progress) {
    const std::uint64_t id = request.id;
    if (auto ok = start(); !ok) {
        return std::unexpected(ok.error());
    }
    const link_failure stopped{"the worker has stopped; restart the MCP server", false};
    if (stopped_ || !requests_.send(std::move(request))) {
        stopped_ = true;
        return std::unexpected(stopped);
    }
    for (;;) {
        std::optional<posted_event> event = events_.receive();
        if (!event) {
            stopped_ = true;
            return std::unexpected(stopped);
        }
        if (event->event == app::worker::event_status) {
            continue;
        }
        // The worker may have written a file already: reading its answer gets the reserve's second chance.
        answer got = reserve_.retrying(
            [&] { return answer(event->event, nlohmann::json::parse(event->json_text, nullptr, false)); });
        const auto got_id = got.payload.find("id");
        if (got_id == got.payload.end() || !got_id->is_number_unsigned() || got_id->get<std::uint64_t>() != id) {
            continue;  // an answer to an earlier request nobody waits for any more
        }
        if (got.event == app::worker::event_batch_progress) {
            if (on_progress) {
                on_progress(got);
            }
            continue;
        }
        return got;
    }
}

link_result<opened_image> worker_link::open(const std::filesystem::path & path) {
    // The times decide nothing here, since they can be put back and can be coarser than the changes.
    if (open_file_ && open_file_->path == path && !stopped_) {
        if (content_digest_of(path) == open_file_->content) {
            return open_file_->image;
        }
    }
    open_file_.reset();
    auto got = call(app::worker::Request{app::worker::Request::Open{.path                         = path,
                                                                    .keep_open_image_until_opened = false,
                                                                    .digest_bytes                 = true},
                                         next_id_++});
    if (!got) {
        return std::unexpected(got.error());
    }
    if (got->event != app::worker::event_opened) {
        return std::unexpected(failure_of(got->payload, "message"));
    }
    remove_preview(got->payload);
    const opened_image opened{got->payload.value("width", 0u), got->payload.value("height", 0u)};
    // The digest of the very bytes the worker decoded: a file that changed while it was read is kept under the
    // digest of what was read, and read again once it holds other bytes.
    if (auto digest = digest_in(got->payload)) {
        open_file_.emplace(read_file{.path = path, .content = *digest, .image = opened});
    }
    return opened;
}

link_result<std::vector<found_object>> worker_link::select(const selection & what) {
    app::worker::Request request{.value = {}, .id = next_id_++};
    if (what.box) {
        const auto & b = *what.box;
        request.value  = app::worker::Request::Box{.text = what.text,
                                                   .x    = (b[0] + b[2]) / 2,
                                                   .y    = (b[1] + b[3]) / 2,
                                                   .w    = b[2] - b[0],
                                                   .h    = b[3] - b[1]};
    } else {
        request.value = app::worker::Request::Text{.text = what.text.value_or("")};
    }
    auto got = call(std::move(request));
    if (!got) {
        return std::unexpected(got.error());
    }
    if (!got->payload.value("ok", false)) {
        return std::unexpected(failure_of(got->payload, "error"));
    }
    std::vector<found_object> found;
    for (const auto & instance : got->payload.at("instances")) {
        found_object object{.index = instance.at("index").get<std::uint64_t>(), .score = 0, .box = {}};
        // Scores and box corners are null when not finite; such an object keeps zeros.
        if (instance.at("score").is_number()) {
            object.score = instance.at("score").get<float>();
        }
        for (std::size_t k = 0; k < 4; ++k) {
            if (instance.at("bbox").at(k).is_number()) {
                object.box[k] = instance.at("bbox").at(k).get<float>();
            }
        }
        found.push_back(object);
    }
    return found;
}

link_result<void> worker_link::erase(const std::vector<std::uint64_t> & indices) {
    // Whatever the answer, the open image may no longer be the file's picture.
    open_file_.reset();
    auto got = call(app::worker::Request{app::worker::Request::Erase{.indices = indices}, next_id_++});
    if (!got) {
        return std::unexpected(got.error());
    }
    if (!got->payload.value("ok", false)) {
        return std::unexpected(failure_of(got->payload, "error"));
    }
    remove_preview(got->payload);
    return {};
}

link_result<std::string> worker_link::save(const std::filesystem::path & dest, bool new_file_only) {
    auto got = call(
        app::worker::Request{app::worker::Request::Save{.dest = dest, .new_file_only = new_file_only}, next_id_++});
    if (!got) {
        return std::unexpected(got.error());
    }
    if (!got->payload.value("ok", false)) {
        return std::unexpected(failure_of(got->payload, "error"));
    }
    // The file is written: the name it got is read with the reserve's second chance.
    return reserve_.retrying([&] { return got->payload.value("dest", dest.string()); });
}

link_result<std::vector<std::string>> worker_link::export_cutout(const std::vector<std::uint64_t> & indices,
                                                                 const std::filesystem::path & dest, bool separate,
                                                                 bool new_file_only) {
    auto got = call(app::worker::Request{app::worker::Request::Export{.indices       = indices,
                                                                      .dest          = dest.string(),
                                                                      .crop          = true,
                                                                      .separate      = separate,
                                                                      .new_file_only = new_file_only},
                                         next_id_++});
    if (!got) {
        return std::unexpected(got.error());
    }
    if (!got->payload.value("ok", false)) {
        return std::unexpected(failure_of(got->payload, "error"));
    }
    // The files are written: the names they got are read with the reserve's second chance.
    return reserve_.retrying([&] {
        std::vector<std::string> files;
        const auto               listed = got->payload.find("files");
        if (listed != got->payload.end() && listed->is_array()) {
            for (const auto & file : *listed) {
                files.emplace_back(file.is_string() ? file.get<std::string>() : std::string());
            }
        }
        return files;
    });
}

link_result<std::vector<batch_file>> worker_link::batch(
    std::vector<std::filesystem::path> paths, const std::string & text, std::optional<std::filesystem::path> out_dir,
    app::worker::cancel_flag cancel, const std::function<void(const batch_file &, std::uint64_t total)> & on_file) {
    // The worker gives up the open image before the batch, so the batch needs no more than in a fresh server.
    open_file_.reset();
    std::vector<batch_file> done;
    auto                    got = call(app::worker::Request{app::worker::Request::Batch{.paths   = std::move(paths),
                                                                                        .text    = text,
                                                                                        .out_dir = std::move(out_dir),
                                                                                        .cancel  = std::move(cancel),
                                                                                        .keep_open_image = false},
                                         next_id_++},
                                       [&](const answer & progress) {
                        // The file is written: noting it gets the reserve's second chance (a
                        // push_back that fails leaves the list as it was).
                        reserve_.retrying([&] { done.push_back(batch_file_of(progress.payload)); });
                        on_file(done.back(), progress.payload.value("total", std::uint64_t{0}));
                    });
    if (!got) {
        return std::unexpected(got.error());
    }
    if (got->event != app::worker::event_batch_done || !got->payload.value("ok", false)) {
        return std::unexpected(failure_of(got->payload, "error"));
    }
    return done;
}

}  // namespace mcp
