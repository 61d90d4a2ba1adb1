// The previews the image worker writes for this server: a folder of this process's own, which every end of the
// process removes. The worker writes a preview of each photo it opens or erases (the program shows them); the
// server needs none and removes each after the answer that names it, but an end that comes while a call runs
// would leave it behind.
//
//     auto folder = mcp::previews::begin_write(*cache / "mcp-server");   // from the worker's cache_dir()
//     mcp::previews::worker_answered();                                   // from the worker's every event
//     mcp::previews::remove_all();                                        // when the process ends
#pragma once

#include <expected>    // std::expected
#include <filesystem>  // std::filesystem::path
#include <string>      // std::string

namespace mcp::previews {

// The folder the worker writes this process's previews under: `base` / `{process id}-{16 random hex digits}`, made
// by this process and locked by it for as long as it runs, so that two servers never remove each other's, also
// with the same process id in two pid namespaces. It never waits for another process. From then on a preview
// counts as being written until the worker's next event. Fails once remove_all has begun.
[[nodiscard]] std::expected<std::filesystem::path, std::string> begin_write(const std::filesystem::path & base);

// The worker has sent an event, or has ended: a preview it was writing is written, or never will be.
void worker_answered();

// Refuses later writes, then removes this process's previews and their folder. When a preview is being written, it
// waits until the file is there or the worker answers (a few seconds at most) and removes it too. Safe to call
// from several threads; not from a signal handler.
void remove_all();

}  // namespace mcp::previews
