// The files a batch must not write over, by identity and by canonical path, and the write of each output into a
// name that is none of them and that nothing has, each name recorded before it is tried.
#include "app/worker/batch_outputs.h"

#include "app/worker/output_paths.h"

#include <sys/stat.h>  // stat, lstat

#include <system_error>  // std::error_code
#include <vector>        // std::vector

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

std::expected<std::filesystem::path, std::string> files_not_to_write_over::write_output(
    const std::filesystem::path & input, const std::optional<std::filesystem::path> & out_dir,
    const std::function<std::expected<std::filesystem::path, std::string>(const support::name_source &)> & write) {
    // Everything the record takes is allocated before the write: each name's place in the set as it is tried, and
    // a node for the identity that the file gets once it is written.
    std::set<file_identity>                                spare{file_identity{}};
    auto                                                   identity_node = spare.extract(spare.begin());
    std::vector<std::set<std::filesystem::path>::iterator> recorded;  // the names this write added
    std::size_t                                            n = 0;
    std::optional<std::filesystem::path>                   first;
    const support::name_source                             names = [&]() -> std::optional<std::filesystem::path> {
        while (n < max_numbered_names) {
            std::filesystem::path candidate = batch_output_path(input, out_dir, ++n);
            if (taken(candidate)) {
                continue;
            }
            if (!first) {
                first = candidate;
            }
            recorded.reserve(recorded.size() + 1);
            const auto [place, new_name] = paths_.insert(canonical_path(candidate));
            if (new_name) {
                recorded.push_back(place);
            }
            return candidate;
        }
        return std::nullopt;
    };
    // A write that fails leaves the names as they were: free again.
    const auto forget_names = [&] {
        for (const auto place : recorded) {
            paths_.erase(place);
        }
    };
    std::expected<std::filesystem::path, std::string> written;
    try {
        written = write(names);
    } catch (...) {
        forget_names();
        throw;
    }
    if (!written) {
        forget_names();
        return std::unexpected(could_not_save(first.value_or(batch_output_path(input, out_dir)), written.error()));
    }
    // Written: from here on nothing allocates.
    if (const auto identity = identity_of(*written)) {
        identity_node.value() = *identity;
        identities_.insert(std::move(identity_node));
    }
    return written;
}

bool files_not_to_write_over::taken(const std::filesystem::path & path) const {
    struct stat named{};
    if (::lstat(path.c_str(), &named) == 0) {
        // The write would find a folder or a link taken too; skipping them here only spares it the try.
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
