// The JSON-RPC side of the MCP server: message checks and error codes, the lifecycle and tools methods, and the
// runner thread that serves tool calls in arrival order with progress and cancellation.
#include "app/mcp-server/server.h"

#include "app/mcp-server/memory_reserve.h"
#include "app/mcp-server/request_id.h"
#include "app/mcp-server/tools.h"
#include "app/shell/app_state.h"
#include "app/worker/request_channel.h"
#include "support/fatal.h"
#include "support/json.h"
#include "support/thread.h"

#include <nlohmann/json.hpp>

#include <cxxabi.h>  // abi::__forced_unwind

#include <list>     // std::list
#include <map>      // std::map
#include <mutex>    // std::mutex
#include <new>      // std::bad_alloc
#include <utility>  // std::exchange

namespace mcp {

namespace {

using json = nlohmann::json;

constexpr int parse_error      = -32700;
constexpr int invalid_request  = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params   = -32602;
constexpr int internal_error   = -32603;

std::string dump(const json & value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_supported_version(const json & version) {
    if (!version.is_string()) {
        return false;
    }
    for (const char * known : mcp_protocol_versions) {
        if (version.get<std::string>() == known) {
            return true;
        }
    }
    return false;
}

struct queued_call {
    json                     id;
    std::string              pending_key;  // the dump of the id, under which the cancel flag is kept
    tool_call                call;
    json                     progress_token;  // null when the client asked for no progress
    app::worker::cancel_flag cancel;
    bool                     structured = false;
    // The answer "out of memory", made when the call is queued: the one answer that sending needs no memory for.
    std::string out_of_memory_line;
};

// Empties what a call holds of the JSON library's values before it goes (see support::release_json).
void release(queued_call & call) noexcept {
    support::release_json(call.id);
    support::release_json(call.call.arguments);
    support::release_json(call.progress_token);
}

// One JSON-RPC message with `body` under `key` ("result" or "error"), as the text of its line, with room for the
// line end that the sender adds. Built member by member and released, not in the library's braced form (see
// support::release_json): running out of memory while it is made is a bad_alloc for the caller to answer, never
// the end of the process.
std::string message_line(const json & id, const char * key, json body) {
    const support::json_releaser releases_body(body);
    json                         message = json::object();
    const support::json_releaser releases(message);
    message["jsonrpc"] = "2.0";
    message["id"]      = id;
    message[key]       = std::move(body);
    std::string line   = dump(message);
    line.reserve(line.size() + 1);
    return line;
}

std::string tool_error_line(const json & id, std::string text) {
    return message_line(id, "result",
                        tool_result_json(tool_result{.is_error = true, .text = std::move(text), .structured = {}},
                                         false));
}

std::string error_line(const json & id, int code, std::string text) {
    json                         error = json::object();
    const support::json_releaser releases(error);
    error["code"]    = code;
    error["message"] = std::move(text);
    return message_line(id, "error", std::move(error));
}

// The tools/list result as the text of its JSON, made once: the list never changes, and making it on the reading
// thread for every request would give each one many places to run out of memory.
std::string tool_list_text(bool with_output_schema) {
    json                         result = json::object();
    const support::json_releaser releases(result);
    result["tools"] = tool_list(with_output_schema);
    return dump(result);
}

}  // namespace

struct mcp_server_state {
    std::mutex                                      send_mutex;
    std::function<void(std::string)>                send_line;
    std::string                                     version = mcp_protocol_versions[0];
    app::worker::channel_sender<queued_call>        calls;
    bool                                            runner_started = false;
    std::mutex                                      pending_mutex;
    std::map<std::string, app::worker::cancel_flag> pending;  // by the dump of the request id
    tool_body                                       body = &run_tool;
    // The reading thread's means to answer a line that ran out of memory: a block it gives up to make the answer,
    // and, should even that fail, the answer under a null id, made ahead (and again after each use).
    memory_reserve reading_reserve;
    std::string    out_of_memory_line;
    // The tools/list results, with output schemas and without.
    std::string tool_list_with_schemas;
    std::string tool_list_without_schemas;

    void send_text(std::string line) {
        const std::lock_guard lock(send_mutex);
        send_line(std::move(line));
    }
    void send(const json & message) { send_text(dump(message)); }
    void answer(const json & id, json result) { send_text(message_line(id, "result", std::move(result))); }
    void fail(const json & id, int code, std::string message) { send_text(error_line(id, code, std::move(message))); }
    void tool_error(const json & id, std::string text) { send_text(tool_error_line(id, std::move(text))); }
    void forget(const std::string & pending_key) noexcept {
        const std::lock_guard lock(pending_mutex);
        pending.erase(pending_key);
    }
};

namespace {

// What a call gets once the runner thread has ended (through fatal()) before it could serve it.
constexpr const char * runner_stopped = "the tool runner has stopped; restart the MCP server";

// Answers a call that will not be served with a tool error: `why`, and `detail` after a colon when given. A call the
// client cancelled gets no answer. Without memory even for that answer, the call is answered "out of memory" with
// the line made when it was queued.
void answer_unserved(mcp_server_state & s, queued_call & call, const char * why,
                     const char * detail = nullptr) noexcept {
    s.forget(call.pending_key);
    if (call.cancel->load()) {
        return;
    }
    try {
        try {
            s.tool_error(call.id, detail == nullptr ? std::string(why) : std::string(why) + ": " + detail);
        } catch (const std::bad_alloc &) {
            s.send_text(std::move(call.out_of_memory_line));
        }
    } catch (const std::exception &) {
        // Not the unwinding of a fatal() while answering: that one parks the thread at this noexcept frame.
    }
}

// Sends a progress notification. Without memory for it, the progress goes unreported: it answers nothing.
void send_progress(mcp_server_state & s, const json & token, std::uint64_t done, std::uint64_t total,
                   const std::string & message) noexcept {
    try {
        json                         params = json::object();
        const support::json_releaser releases_params(params);
        params["progressToken"]           = token;
        params["progress"]                = done;
        params["total"]                   = total;
        params["message"]                 = message;
        json                         note = json::object();
        const support::json_releaser releases(note);
        note["jsonrpc"] = "2.0";
        note["method"]  = "notifications/progress";
        note["params"]  = std::move(params);
        s.send(note);
    } catch (const std::exception &) {
    }
}

// Runs one call and answers it, once. Running out of memory, or any exception, fails this call alone, as a tool
// error; the runner goes on with the next one. Once the tool has done its work, the answer says what it did: the
// reserve gives making it a second chance.
void serve_one(mcp_server_state & s, worker_link & link, queued_call & queued) {
    memory_reserve & reserve = link.reserve();
    try {
        if (queued.cancel->load()) {
            s.forget(queued.pending_key);
            return;
        }
        if (!reserve.refill()) {
            throw std::bad_alloc();
        }
        tool_context context{.progress = {}, .cancel = queued.cancel};
        if (!queued.progress_token.is_null()) {
            context.progress = [&s, &token = queued.progress_token](std::uint64_t done, std::uint64_t total,
                                                                    const std::string & message) {
                send_progress(s, token, done, total, message);
            };
        }
        tool_result                  result = s.body(link, queued.call, context);
        const support::json_releaser releases(result.structured);
        s.forget(queued.pending_key);
        // A cancelled request gets no answer, the client has stopped waiting for it; unless the cancel came once
        // the call's files were being written, too late to stop it: then the answer says what was done.
        if (!queued.cancel->load() || result.wrote_files) {
            s.send_text(reserve.retrying(
                [&] { return message_line(queued.id, "result", tool_result_json(result, queued.structured)); }));
        }
    } catch (abi::__forced_unwind &) {
        throw;  // fatal() is ending the runner; serve_calls' notice answers
    } catch (const std::bad_alloc &) {
        answer_unserved(s, queued, "out of memory");
    } catch (const std::exception & e) {
        answer_unserved(s, queued, "internal error", e.what());
    } catch (...) {
        answer_unserved(s, queued, "internal error");
    }
}

void serve_calls(const std::shared_ptr<mcp_server_state> & s, app::worker::channel_receiver<queued_call> calls) {
    std::optional<queued_call> in_flight;
    // Once fatal() ends this thread, parked at a noexcept frame or not, nothing serves the calls again: the one in
    // flight and every queued one are answered, and later hand-overs fail, which call_tool answers.
    const support::fatal_end_notice answers_the_rest([&s, &in_flight, &calls]() noexcept {
        if (in_flight) {
            answer_unserved(*s, *in_flight, runner_stopped);
            release(*in_flight);
        }
        for (queued_call & queued : calls.close_and_take()) {
            answer_unserved(*s, queued, runner_stopped);
            release(queued);
        }
    });
    try {
        worker_link link;
        while ((in_flight = calls.receive())) {
            serve_one(*s, link, *in_flight);
            release(*in_flight);
            in_flight.reset();
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // serve_one lets nothing through; should something else throw, the calls are answered all the same.
        support::fatal("the tool runner failed outside a call");
    }
}

// Starts the runner thread with the channel that feeds it.
std::expected<void, std::string> start_runner(const std::shared_ptr<mcp_server_state> & s) {
    auto [tx, rx] = app::worker::make_channel<queued_call>();
    auto started =
        support::spawn_detached("mcp-tools", 0, [s, rx = std::move(rx)]() mutable { serve_calls(s, std::move(rx)); });
    if (!started) {
        return std::unexpected("could not start the tool runner: " + started.error());
    }
    s->calls          = std::move(tx);
    s->runner_started = true;
    return {};
}

// Built member by member and released on failure (see message_line): the reading thread makes it.
json initialize_result(mcp_server_state & s, const json & params) {
    const auto requested = params.find("protocolVersion");
    s.version            = requested != params.end() && is_supported_version(*requested) ? requested->get<std::string>()
                                                                                         : mcp_protocol_versions[0];
    json                         result = json::object();
    const support::json_releaser releases(result);
    result["protocolVersion"]                          = s.version;
    (result["capabilities"] = json::object())["tools"] = json::object();
    result["capabilities"]["tools"]["listChanged"]     = false;
    json & info = result["serverInfo"] = json::object();
    info["name"]                       = "zorvik-mcp";
    info["title"]                      = "Zorvik";
    info["version"]                    = ZORVIK_VERSION;
    result["instructions"] =
        "Finds, erases and cuts out objects in photos on this computer with Zorvik's local networks. "
        "Paths must be absolute.";
    json done = std::move(result);
    return done;
}

// Checks a call and hands it over to the runner. Every call is answered: by the runner, or here when the call is
// refused, there is no memory to hand it over, or the runner cannot take it.
void call_tool(const std::shared_ptr<mcp_server_state> & s, const json & id, const json & params) {
    try {
        const auto name = params.find("name");
        if (name == params.end() || !name->is_string()) {
            s->fail(id, invalid_params, "Invalid params: name must be a string");
            return;
        }
        const auto                   given     = params.find("arguments");
        json                         arguments = given != params.end() ? *given : json::object();
        const support::json_releaser releases_arguments(arguments);
        auto                         call = check_tool_call(name->get<std::string>(), arguments);
        if (!call) {
            s->fail(id, invalid_params, "Invalid params: " + call.error());
            return;
        }
        const support::json_releaser releases_call(call->arguments);
        json                         token;
        const support::json_releaser releases_token(token);
        if (const auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
            if (const auto given_token = meta->find("progressToken"); given_token != meta->end()) {
                token = *given_token;
            }
        }
        // What can run out of memory is made before the call is: a failure then leaves no half-made call to
        // destroy.
        std::string                  out_of_memory_line = tool_error_line(id, "out of memory");
        std::string                  key                = dump(id);
        auto                         cancel             = std::make_shared<std::atomic_bool>(false);
        queued_call                  queued{.id             = id,
                                            .pending_key    = std::move(key),
                                            .call           = std::move(*call),
                                            .progress_token = std::move(token),
                                            .cancel         = std::move(cancel),
                                            .structured     = s->version != "2025-03-26" && s->version != "2024-11-05",
                                            .out_of_memory_line = std::move(out_of_memory_line)};
        const support::json_releaser releases_queued_arguments(queued.call.arguments);
        {
            const std::lock_guard lock(s->pending_mutex);
            s->pending[queued.pending_key] = queued.cancel;
        }
        if (!s->runner_started) {
            if (auto started = start_runner(s); !started) {
                s->forget(queued.pending_key);
                s->tool_error(id, started.error());
                return;
            }
        }
        const std::string pending_key = queued.pending_key;
        // The list node is made while the call is still here to release; handing it over then allocates nothing.
        std::list<queued_call> node;
        node.push_back(std::move(queued));
        if (!s->calls.send_nodes(std::move(node))) {
            s->forget(pending_key);
            s->tool_error(id, runner_stopped);
        }
    } catch (const std::bad_alloc &) {
        // Nothing was sent and nothing was queued: the call is answered here, or by the reading thread's own
        // answer to a line that ran out of memory when even this cannot be made.
        try {
            s->forget(dump(id));
        } catch (const std::bad_alloc &) {
            // The entry stays, and so does a cancel flag that nothing reads.
        }
        s->tool_error(id, "out of memory");
    }
}

void cancel_call(mcp_server_state & s, const json & params) {
    const auto id = params.find("requestId");
    if (id == params.end()) {
        return;
    }
    const std::lock_guard lock(s.pending_mutex);
    if (const auto found = s.pending.find(dump(*id)); found != s.pending.end()) {
        found->second->store(true);
    }
}

// Readies the reading thread's answer to a line that runs out of memory: the reserve taken again, and the answer
// under a null id made again if it was used. Without memory for either, the next line does without.
void prepare_for_want_of_memory(mcp_server_state & s) noexcept {
    static_cast<void>(s.reading_reserve.refill());
    if (!s.out_of_memory_line.empty()) {
        return;
    }
    try {
        s.out_of_memory_line = error_line(nullptr, internal_error, "out of memory");
    } catch (const std::bad_alloc &) {
    }
}

// Answers a line the reading thread ran out of memory for with the error "out of memory", under `id`: made with
// the reserve given up, or else the answer made ahead under a null id.
void answer_want_of_memory(mcp_server_state & s, const json & id) noexcept {
    try {
        try {
            s.send_text(s.reading_reserve.retrying([&] { return error_line(id, internal_error, "out of memory"); }));
            return;
        } catch (const std::bad_alloc &) {
        }
        if (!s.out_of_memory_line.empty()) {
            s.send_text(std::exchange(s.out_of_memory_line, std::string()));
        }
    } catch (const std::exception &) {
        // The sender ends the process when the client is gone; nothing else it does throws.
    }
}

// The answer to tools/list: the result made at start, spliced in under the id as message_line lays it out.
std::string tool_list_line(const mcp_server_state & s, const json & id) {
    const std::string & result =
        s.version == mcp_protocol_versions[0] ? s.tool_list_with_schemas : s.tool_list_without_schemas;
    const std::string id_text = dump(id);
    std::string       line;
    line.reserve(result.size() + id_text.size() + 40);
    line.append("{\"id\":").append(id_text).append(",\"jsonrpc\":\"2.0\",\"result\":").append(result).append("}");
    return line;
}

// Answers one line (see mcp_server::handle_line). Every JSON value that holds arrays or objects is released before
// it goes: running out of memory anywhere here is a bad_alloc for handle_line to answer, never the end of the
// process (see support::release_json).
void serve_line(const std::shared_ptr<mcp_server_state> & state, std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
        return;
    }
    if (!support::json_nesting_within(line, max_message_nesting)) {
        request_id_scanner id;
        id.feed(line);
        state->fail(id.id(), invalid_request,
                    "Invalid Request: a message may nest arrays and objects at most " +
                        std::to_string(max_message_nesting) + " levels deep");
        return;
    }
    json                         message = support::parse_json_or_discarded(line);
    const support::json_releaser releases(message);
    if (message.is_discarded()) {
        state->fail(nullptr, parse_error, "Parse error");
        return;
    }
    if (!message.is_object()) {
        state->fail(nullptr, invalid_request, "Invalid Request: a message is one JSON object");
        return;
    }
    const bool has_id = message.contains("id");
    const json id     = has_id && is_valid_request_id(message["id"]) ? message["id"] : json();
    // Compared as a string: the library's comparison with a C string makes a JSON value of it, and its operator is
    // noexcept, so that running out of memory there would end the process.
    const auto jsonrpc = message.find("jsonrpc");
    const bool is_version =
        jsonrpc != message.end() && jsonrpc->is_string() && jsonrpc->get_ref<const std::string &>() == "2.0";
    if ((has_id && id.is_null()) || !is_version) {
        state->fail(id, invalid_request, "Invalid Request: jsonrpc must be \"2.0\" and an id a string or integer");
        return;
    }
    const auto method = message.find("method");
    if (method == message.end()) {
        if (has_id && (message.contains("result") || message.contains("error"))) {
            return;  // an answer to a request of ours; this server sends none
        }
        state->fail(id, invalid_request, "Invalid Request: no method");
        return;
    }
    const json   no_params = json::object();
    const auto   given     = message.find("params");
    const json & params    = given != message.end() ? *given : no_params;
    if (!method->is_string() || !params.is_object()) {
        state->fail(id, invalid_request, "Invalid Request: method must be a string and params an object");
        return;
    }
    const std::string name = method->get<std::string>();
    if (!has_id) {
        if (name == "notifications/cancelled") {
            cancel_call(*state, params);
        }
        return;  // other notifications need nothing from this server
    }
    if (name == "initialize") {
        state->answer(id, initialize_result(*state, params));
    } else if (name == "ping") {
        state->answer(id, json::object());
    } else if (name == "tools/list") {
        state->send_text(tool_list_line(*state, id));
    } else if (name == "tools/call") {
        call_tool(state, id, params);
    } else {
        state->fail(id, method_not_found, "Method not found: " + name);
    }
}

}  // namespace

mcp_server::mcp_server(std::function<void(std::string)> send) : mcp_server(std::move(send), &run_tool) {}

mcp_server::mcp_server(std::function<void(std::string)> send, tool_body body)
    : state_(std::make_shared<mcp_server_state>()) {
    state_->send_line                 = std::move(send);
    state_->body                      = body;
    state_->tool_list_with_schemas    = tool_list_text(true);
    state_->tool_list_without_schemas = tool_list_text(false);
    prepare_for_want_of_memory(*state_);
}

mcp_server::~mcp_server() = default;

void mcp_server::refuse_long_line(const json & id) {
    prepare_for_want_of_memory(*state_);
    try {
        state_->fail(id, invalid_request,
                     "Invalid Request: a message may be at most " + std::to_string(max_line_bytes >> 20) + " MiB long");
    } catch (const std::bad_alloc &) {
        answer_want_of_memory(*state_, id);
    }
}

void mcp_server::handle_line(std::string_view line) {
    mcp_server_state & s = *state_;
    prepare_for_want_of_memory(s);
    try {
        serve_line(state_, line);
    } catch (const std::bad_alloc &) {
        // The line is answered once: whatever was sent for it before the failure was its answer, and nothing is
        // sent after an answer.
        json id;
        try {
            request_id_scanner scanner;
            scanner.feed(line);
            id = scanner.id();
        } catch (const std::bad_alloc &) {
            id = nullptr;
        }
        answer_want_of_memory(s, id);
    }
}

void mcp_server::refuse_line_without_memory(const json & id) {
    prepare_for_want_of_memory(*state_);
    answer_want_of_memory(*state_, id);
}

}  // namespace mcp
