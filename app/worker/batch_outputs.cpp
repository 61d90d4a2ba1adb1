// The files a batch must not write over, by identity and by canonical path, and the write of each output into a
// name that is none of them, recorded before the write.
#include "app/worker/batch_outputs.h"

#include "app/worker/output_paths.h"

#include <sys/stat.h>  // stat, lstat

#include <system_error>  // std::error_code
#include <tuple>         // std::tie

namespace app::worker {

namespace {

std::optional<std::pair<dev_t, ino_t>> identity_of(const std::filesystem::path & path) noexcept {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::pair{info.st_dev, info.st_ino};
}

// The path with its links, "." and ".." resolved as far as they exist; made absolute and normal when even that
// fails.
std::filesystem::path canonical_path(const std::filesystem::path & path) {
    std::error_code ec;
    auto            resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::absolute(path, ec).lexically_normal() : resolved;
}

}  // namespace

files_not_to_write_over::files_not_to_write_over(const std::vector<std::filesystem::path> & photos) {
    for (const auto & photo : photos) {
        paths_.insert(canonical_path(photo));
        if (const auto identity = identity_of(photo)) {
            identities_.insert(*identity);
        }
    }
}

std::filesystem::path files_not_to_write_over::free_output_path(
    const std::filesystem::path & input, const std::optional<std::filesystem::path> & out_dir) const {
    for (std::size_t n = 1;; ++n) {
        std::filesystem::path candidate = batch_output_path(input, out_dir, n);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

std::expected<std::filesystem::path, std::string> files_not_to_write_over::write_output(
    const std::filesystem::path & input, const std::optional<std::filesystem::path> & out_dir,
    const std::function<std::expected<void, std::string>(const std::filesystem::path &)> & write) {
    std::filesystem::path output = free_output_path(input, out_dir);
    // Everything the record takes is allocated now: the name's place in the set, and a node for the identity that
    // the file gets once it is written.
    std::set<file_identity> spare{file_identity{}};
    auto                    identity_node = spare.extract(spare.begin());
    const auto [recorded, new_name]       = paths_.insert(canonical_path(output));
    // A write that fails leaves the name as it was: free again.
    const auto forget_name = [&, recorded = recorded, new_name = new_name] {
        if (new_name) {
            paths_.erase(recorded);
        }
    };
    std::expected<void, std::string> written;
    try {
        written = write(output);
    } catch (...) {
        forget_name();
        throw;
    }
    if (!written) {
        forget_name();
        return std::unexpected(could_not_save(output, written.error()));
    }
    // Written: from here on nothing allocates.
    if (const auto identity = identity_of(output)) {
        identity_node.value() = *identity;
        identities_.insert(std::move(identity_node));
    }
    return output;
}

bool files_not_to_write_over::taken(const std::filesystem::path & path) const {
    struct stat named{};
    if (::lstat(path.c_str(), &named) == 0) {
        // A write would fail on a folder, and go through a link to wherever it points: some other file (which
        // would be replaced), a folder, or a name that is not there yet.
        if (S_ISLNK(named.st_mode) || S_ISDIR(named.st_mode)) {
            return true;
        }
        if (identities_.contains({named.st_dev, named.st_ino})) {
            return true;
        }
    }
    return paths_.contains(canonical_path(path));
}

}  // namespace app::worker
