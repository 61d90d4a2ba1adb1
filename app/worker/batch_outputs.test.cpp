// A batch's output names and the record of what it wrote, with each allocation made to fail in turn.
#include "app/worker/batch_outputs.h"

#include "support/file_io.h"
#include "tests/support/failing_allocations.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <new>  // std::bad_alloc

namespace {

namespace fs = std::filesystem;
using app::worker::files_not_to_write_over;

using write_answer = std::expected<fs::path, std::string>;

std::string text_of(const write_answer & answer) {
    return answer ? answer->string() : "error: " + answer.error();
}

// Whichever allocation fails, an output either is written, answered and kept from the next write of the same name,
// or is not written at all and leaves its name free: running out of memory never comes after the write.
TEST(BatchOutputs, AnOutputIsWrittenAndRecordedOrNeitherWhicheverAllocationFails) {
    const test_support::temp_folder folder;
    const fs::path                  photo = folder.path() / "a.png";
    ASSERT_TRUE(support::write_file_replacing(photo, "the photo"));
    const fs::path                                                          first  = folder.path() / "a_erased.png";
    const fs::path                                                          second = folder.path() / "a_erased_2.png";
    const std::function<std::expected<void, std::string>(const fs::path &)> write  = [](const fs::path & output) {
        return support::write_file_replacing(output, "erased");
    };
    for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        fs::remove(first);
        fs::remove(second);
        files_not_to_write_over     not_to_write_over({photo});
        std::optional<write_answer> answer;
        bool                        happened = false;
        {
            const test_support::failing_allocation fail(n, 1);
            try {
                answer = not_to_write_over.write_output(photo, std::nullopt, write);
            } catch (const std::bad_alloc &) {
            }
            happened = fail.happened();
        }
        const bool        written = answer && answer->has_value();
        const std::string failure = written ? "" : answer ? answer->error() : "out of memory";
        EXPECT_EQ(support::read_whole_file(first), written ? std::optional<std::string>("erased") : std::nullopt)
            << failure;
        if (written) {
            EXPECT_EQ(**answer, first);
        }
        // The next write of the same name takes the next number after a file written, and the name itself after a
        // write that failed.
        const write_answer next = not_to_write_over.write_output(photo, std::nullopt, write);
        EXPECT_EQ(text_of(next), (written ? second : first).string()) << failure;
        EXPECT_EQ(support::read_whole_file(photo), "the photo");
        if (!happened) {
            EXPECT_TRUE(answer && answer->has_value());
            break;
        }
    }
}

}  // namespace
