// What the tests reach beyond the public header: init with the worker's clock figures shrunk.
#pragma once

#include "telemetry.h"
#include "worker.h"

namespace telemetry::detail {

struct init_options {
    std::filesystem::path app_data_dir;
    std::optional<bool>   analytics;
    std::string           version;
    worker_timing         timing;
};

[[nodiscard]] Telemetry init_with(const init_options & options);

}  // namespace telemetry::detail
