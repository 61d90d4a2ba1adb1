/*
 * Checks the catalogue's figures, the folder rule and how model_status counts bytes on disk. The
 * status test works through one folder whose files are removed and replaced step by step, so each
 * expectation depends on the steps before it and their order matters.
 */
#include "app/shell/models.h"
#include "app/shell/models_status.h"

#include "tests/support/temp_folder.h"

#include <unistd.h>  // truncate

#include <gtest/gtest.h>

namespace app::shell {
namespace {

using test_support::temp_folder;

// Sparse files of the catalogue sizes: the tests need the sizes, not 1.8 GB of disk.
void make_file(const std::filesystem::path & path, std::uint64_t size) {
    // truncate does not create a file, so the path has to exist before it is stretched to size.
    test_support::write_text(path, "");
    // A failed ASSERT leaves only this helper; the calling test records the failure and carries
    // on.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

void make_complete(const std::filesystem::path & folder) {
    for (const auto & entry : model_catalogue) {
        make_file(folder / entry.file_name, entry.file_size);
    }
}

TEST(ModelCatalogue, TotalAndLargest) {
    EXPECT_EQ(model_total_bytes, 1'819'361'535u);
    EXPECT_EQ(model_catalogue[6].file_size, 914'158'592u);
    EXPECT_EQ(model_base_url("https://h.example", model_catalogue[7]), "https://h.example/models/restore");
}

TEST(ModelFolder, ResolvesUnderLocalData) {
    EXPECT_EQ(models_dir(std::filesystem::path("/d")).value(), std::filesystem::path("/d/models/zorvik"));
    EXPECT_EQ(models_dir(std::nullopt).error(), "unknown path");
}

TEST(ModelStatus, CountsCompleteFilesAndPartFiles) {
    const std::uint64_t total   = model_total_bytes;
    const auto &        license = model_catalogue[0];
    const auto &        migan   = model_catalogue[7];

    temp_folder empty;
    // A folder that does not exist is a valid status with nothing received, not an error.
    auto        status = model_status(empty.path() / "missing").value();
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.received, 0u);
    EXPECT_EQ(status.total, total);

    temp_folder complete;
    make_complete(complete.path());
    // Were these 5 bytes counted as well, received would exceed the total.
    make_file(model_part_path(complete.path(), license.file_name), 5);  // stale part beside a complete file
    status = model_status(complete.path()).value();
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.received, total);
    EXPECT_EQ(model_status_json(status), R"({"installed":true,"total":1819361535,"received":1819361535})");

    std::filesystem::remove(complete.path() / migan.file_name);
    status = model_status(complete.path()).value();
    EXPECT_FALSE(status.installed);
    // 1,819,361,535 - 28,079,181 leaves 1,791,282,354 bytes from the other seven files.
    EXPECT_EQ(status.received, total - migan.file_size);

    make_file(complete.path() / migan.file_name, migan.file_size - 1);  // short final file counts nothing
    make_file(model_part_path(complete.path(), migan.file_name), 1000);
    // Only the part file adds to the seven complete files: 1,791,282,354 + 1,000 = 1,791,283,354.
    EXPECT_EQ(model_status(complete.path())->received, total - migan.file_size + 1000);

    make_file(model_part_path(complete.path(), migan.file_name), migan.file_size + 7);  // counted in full
    // Received can therefore pass the total, here 1,819,361,542, so code that shows progress
    // cannot take the total as an upper bound.
    EXPECT_EQ(model_status(complete.path())->received, total + 7);

    // A folder that could not be resolved passes its error through unchanged.
    EXPECT_EQ(model_status(std::unexpected(std::string("unknown path"))).error(), "unknown path");
}

}  // namespace
}  // namespace app::shell
