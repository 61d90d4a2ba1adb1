// engine::error helpers.
#include "engine/error.h"

#include <utility>  // std::move

namespace engine {

error error::plain(std::string message) {
    return error{std::move(message), nullptr};
}

error error::wrap(std::string context, error inner) {
    // The cause is held as a shared constant, so copies of the outer error share one chain.
    return error{std::move(context), std::make_shared<const error>(std::move(inner))};
}

std::string error::describe() const {
    std::string out = message;
    // Wrapping "a" in context "b" reads "b: a", outermost first.
    for (const error * e = cause.get(); e != nullptr; e = e->cause.get()) {
        out += ": ";
        out += e->message;
    }
    return out;
}

}  // namespace engine
