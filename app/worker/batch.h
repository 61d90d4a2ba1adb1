// A batch: every file of a list cleaned with one text prompt, each answered on the batch's progress event and the
// whole on its done event. Runs on the worker thread, with the worker's engine.
//
//     app::worker::run_batch(app, engine, id, app::worker::Request::Batch{.paths = {"a.jpg"}, .text = "person"});
#pragma once

#include "app/worker/app_handle.h"
#include "app/worker/request.h"
#include "engine/engine.h"

#include <cstdint>  // std::uint64_t

namespace app::worker {

// Cleans the files in order; before each it reads the cancel flag and stops when it is raised. A file that fails is
// counted and reported and the batch goes on; a file with nothing found writes nothing.
void run_batch(app_handle & app, engine::Engine & engine, std::uint64_t id, const Request::Batch & batch);

}  // namespace app::worker
