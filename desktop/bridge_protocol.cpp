// The bridge's wire format and the injected host script.
#include "desktop/bridge_protocol.h"

#include "support/json.h"

#include <nlohmann/json.hpp>

#include <sys/random.h>  // getrandom

namespace desktop {

namespace {

using json         = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Writes compact JSON (indent -1). The replace handler substitutes invalid UTF-8, where the
// library's default handler would throw.
template <class Json>
std::string dump_ascii(const Json & j) {
    // ASCII output keeps U+2028/U+2029 and every other non-ASCII character escaped inside the script text.
    return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The JSON library's destructor gathers the members of a non-empty array or object on a stack it allocates, and
// cannot report that allocation failing (the process would end): the values read here, on any thread that emits or
// answers, are emptied innermost first as they go (support::release_json does the same for support::json).
template <class Json>
void release(Json & value) noexcept {
    // Scalars and strings have no members to gather, so they are left to the ordinary destructor.
    if (!value.is_array() && !value.is_object()) {
        return;
    }
    for (Json & member : value) {
        release(member);
    }
    // By now each member is a scalar, a string or an emptied container: for [[1],[2]] both inner
    // arrays are cleared first, and the outer one then drops two empty arrays.
    value.clear();
}

// Runs release at the end of the scope, on every return path. Declare it right after the value it
// guards: locals are destroyed in reverse order, so the value is emptied just before its own
// destructor runs.
template <class Json>
class released {
public:
    explicit released(Json & value) noexcept : value_(value) {}
    ~released() { release(value_); }
    released(const released &)             = delete;
    released & operator=(const released &) = delete;

private:
    // Not owned; the value must outlive this guard.
    Json & value_;
};

}  // namespace

// The checks run from cheap to costly: length, then nesting on the raw text, and only then the
// parse. The token is compared before the command is looked at, so a caller without it learns
// nothing about the rest of its message.
std::expected<bridge_call, std::string> read_bridge_message(std::string_view text, std::string_view token) {
    if (text.size() > max_bridge_message_bytes) {
        return std::unexpected(std::string("bridge message too long"));
    }
    // Must come before the parse: it also bounds the depth to which release and dump recurse on
    // this message.
    if (!support::json_nesting_within(text, max_bridge_nesting)) {
        return std::unexpected(std::string("malformed bridge message"));
    }
    json                 msg = support::parse_json_or_discarded(text);
    const released<json> releases(msg);
    if (msg.is_discarded() || !msg.is_object()) {
        return std::unexpected(std::string("malformed bridge message"));
    }
    auto t = msg.find("t");
    // The type is tested first because get<std::string>() throws on a value that is not a string.
    if (t == msg.end() || !t->is_string() || t->get<std::string>() != token) {
        return std::unexpected(std::string("the bridge answers only the application's page"));
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string() || cmd->get<std::string>().empty()) {
        return std::unexpected(std::string("malformed bridge message"));
    }
    bridge_call call;
    call.command = cmd->get<std::string>();
    auto args    = msg.find("args");
    // An explicit null counts as no arguments; an array, string or number is refused below.
    if (args == msg.end() || args->is_null()) {
        call.args_json = "{}";
    } else if (args->is_object()) {
        call.args_json = args->dump();
    } else {
        return std::unexpected("invalid args for command " + call.command + ": expected an object");
    }
    return call;
}

std::expected<std::string, std::string> reply_ok_text(std::string_view value_json) {
    // Ordered: replies and payloads reach the page with their keys in the order the program wrote them.
    ordered_json                 value = ordered_json::parse(value_json, nullptr, false);
    const released<ordered_json> releases_value(value);
    if (value.is_discarded()) {
        return std::unexpected(std::string("not valid JSON"));
    }
    ordered_json                 out = ordered_json::object();
    const released<ordered_json> releases_out(out);
    // The move leaves value null, so its guard finds nothing to do and the members are emptied
    // through out. For example the input 5 becomes {"ok":5}.
    out["ok"] = std::move(value);
    return dump_ascii(out);
}

// The text is stored as a JSON string, never parsed, so quotes or braces in it arrive escaped, and
// this reply needs no failure path.
std::string reply_err_text(std::string_view error_text) {
    json                 out = json::object();
    const released<json> releases(out);
    out["err"] = std::string(error_text);
    return dump_ascii(out);
}

// The ranges are spelled out, so the result does not depend on the locale, and bytes of non-ASCII
// characters fall outside them. Names over 200 bytes are refused too.
bool is_valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 200) {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                        c == '-' || c == '_' || c == '/';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::expected<std::string, std::string> dispatch_script(std::string_view event, std::string_view payload_json) {
    if (!is_valid_event_name(event)) {
        return std::unexpected("invalid event name: " + std::string(event));
    }
    ordered_json                 payload = ordered_json::parse(payload_json, nullptr, false);
    const released<ordered_json> releases(payload);
    if (payload.is_discarded()) {
        return std::unexpected("invalid JSON payload for event " + std::string(event));
    }
    // The leading test makes the script do nothing in a page that lacks the host object. Event
    // "a:b" with payload {"n":1} ends in __dispatch("a:b",{"n":1});
    return "window.__ZORVIK__&&window.__ZORVIK__.__dispatch(" + dump_ascii(json(std::string(event))) + "," +
           dump_ascii(payload) + ");";
}

// Joins fixed pieces of script around three values: the token, the message limit and the
// automation flag. Each is written as a JavaScript literal, so the pieces must break off exactly
// where an expression is expected.
std::string host_script(std::string_view token, bool automation) {
    std::string s = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__ZORVIK__) return;
  const handler = window.webkit.messageHandlers.bridge;
  const token = )JS";
    // The writer supplies the surrounding quotes and any escapes, so the script text adds none of
    // its own.
    s += dump_ascii(json(std::string(token)));
    s += R"JS(;
  const maxMessage = )JS";
    // The same limit that read_bridge_message applies, written as the plain number 67108864 (64 <<
    // 20).
    s += std::to_string(max_bridge_message_bytes);
    // Delivery walks a copy of the set, so a listener may subscribe or unsubscribe while it runs,
    // and one that throws does not stop the others. flush sets its flag before draining the queue,
    // so events dispatched from then on go straight to the listeners.
    s += R"JS(;
  const listeners = new Map();
  // Events that arrive before the page has subscribed to anything wait (the front-end subscribes when its main
  // view mounts, which may come after the load event). They are delivered in order in a task queued by the first
  // subscription, so every subscription the page makes in the same turn sees them.
  const maxEarly = 1000;
  const early = [];
  let flushed = false;
  let flushQueued = false;
  const deliver = function (event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  const flush = function () {
    flushed = true;
    for (const [event, payload] of early.splice(0)) deliver(event, payload);
  };
  const host = {
    assetOrigin: 'asset://localhost',
    automation: )JS";
    s += automation ? "true" : "false";
    // In invoke, the second callback of then handles only a failed post; an error thrown by the
    // first callback passes it by, so the page receives r.err unchanged. Listeners are kept in a
    // Set, so subscribing the same function twice to an event still calls it once.
    s += R"JS(,
    invoke(cmd, args) {
      let text;
      try {
        text = JSON.stringify({ t: token, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e && e.message ? e.message : e));
      }
      // Every UTF-16 unit takes at least one byte of UTF-8: a text longer than this the host would refuse anyway.
      if (text.length > maxMessage) return Promise.reject('bridge message too long');
      return handler.postMessage(text).then(function (answer) {
        const r = JSON.parse(answer);
        if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
        return r.ok;
      }, function (e) {
        throw String(e && e.message ? e.message : e);
      });
    },
    listen(event, fn) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
      if (!flushQueued) {
        flushQueued = true;
        setTimeout(flush, 0);
      }
      return function () { set.delete(fn); };
    },
    __dispatch(event, payload) {
      if (flushed) deliver(event, payload);
      else if (early.length < maxEarly) early.push([event, payload]);
    },
  };
  Object.defineProperty(window, '__ZORVIK__', { value: host, writable: false, configurable: false, enumerable: false });
})();
)JS";
    return s;
}

std::string random_token() {
    unsigned char bytes[16];
    std::size_t   got = 0;
    // getrandom may return fewer bytes than asked: got then marks where the next call continues. A
    // negative result adds nothing and the call is repeated, so the digits are written only once
    // all 16 bytes are filled.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string       out;
    for (unsigned char b : bytes) {
        // High half first, so byte 0xa7 gives "a7". The bytes are unsigned, which keeps both
        // indexes within 0 to 15.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace desktop
