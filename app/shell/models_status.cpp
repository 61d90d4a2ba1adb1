/*
 * Measures how far the model download has got by checking each catalogue entry against the folder,
 * and turns the result into JSON.
 */
#include "app/shell/models_status.h"

#include "app/shell/models.h"

#include "support/json.h"

#include <sys/stat.h>  // stat

namespace app::shell {

std::expected<ModelStatus, std::string> model_status(const std::expected<std::filesystem::path, std::string> & folder) {
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // Starts as installed; one absent file clears that, but the loop goes on so that received
    // covers the whole catalogue.
    ModelStatus status{true, model_total_bytes, 0};
    for (const auto & entry : model_catalogue) {
        if (model_file_present(*folder, entry.file_name, entry.file_size)) {
            status.received += entry.file_size;
            continue;
        }
        status.installed = false;
        struct stat part{};
        // A part file of 5000 bytes adds 5000; if stat fails, nothing is added.
        if (::stat(model_part_path(*folder, entry.file_name).c_str(), &part) == 0) {
            status.received += static_cast<std::uint64_t>(part.st_size);
        }
    }
    return status;
}

std::string model_status_json(const ModelStatus & status) {
    return support::object_writer()
        .boolean("installed", status.installed)
        .u64("total", status.total)
        .u64("received", status.received)
        .finish();
}

}  // namespace app::shell
