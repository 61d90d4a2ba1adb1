// A batch's output names and the record of what it wrote, with each allocation made to fail in turn.
#include "app/worker/batch_outputs.h"

#include "support/file_io.h"
#include "support/new_file.h"
#include "tests/support/failing_allocations.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <new>          // std::bad_alloc
#include <string_view>  // std::string_view
#include <vector>       // std::vector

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
    const fs::path                                                  first  = folder.path() / "a_erased.png";
    const fs::path                                                  second = folder.path() / "a_erased_2.png";
    const std::function<write_answer(const support::name_source &)> write  = [](const support::name_source & names) {
        return support::write_new_file(names, "erased");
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

// An output name that anything holds is taken: a symbolic link, whatever it leads to (the file it names is never
// replaced and nothing goes through it), an earlier run's file, a write-protected one. The next number is free.
TEST(BatchOutputs, AnOutputNameThatIsThereInAnyFormTakesTheNextNumber) {
    struct row {
        const char *              label;
        const char *              link_to;  // what a_erased.png links to; none: a plain file of that name
        std::vector<const char *> files;    // made first, each holding its own name
        std::vector<const char *> folders;
        const char *              written;
    };
    const row rows[] = {
        {"a link to another file", "notes.txt", {"notes.txt"}, {}, "a_erased_2.png"},
        {"a link to a link to another file", "hop.png", {"notes.txt"}, {}, "a_erased_2.png"},
        {"a link to a folder", "album", {}, {"album"}, "a_erased_2.png"},
        {"a link that leads nowhere", "gone.png", {}, {}, "a_erased_2.png"},
        {"a link into a missing folder", "gone/x.png", {}, {}, "a_erased_2.png"},
        {"a plain file, from an earlier run", nullptr, {"a_erased.png"}, {}, "a_erased_2.png"},
        {"a write-protected earlier result", nullptr, {"a_erased.png"}, {}, "a_erased_2.png"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const test_support::temp_folder folder;
        const fs::path                  photo = folder.path() / "a.png";
        ASSERT_TRUE(support::write_file_replacing(photo, "the photo"));
        for (const char * file : r.files) {
            ASSERT_TRUE(support::write_file_replacing(folder.path() / file, file));
        }
        for (const char * sub : r.folders) {
            fs::create_directory(folder.path() / sub);
        }
        if (std::string_view(r.label).starts_with("a write-protected")) {
            fs::permissions(folder.path() / "a_erased.png",
                            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        if (r.link_to) {
            fs::create_symlink("notes.txt", folder.path() / "hop.png");
            fs::create_symlink(r.link_to, folder.path() / "a_erased.png");
        }
        files_not_to_write_over not_to_write_over({photo});
        const write_answer      answer =
            not_to_write_over.write_output(photo, std::nullopt, [](const support::name_source & names) {
                return support::write_new_file(names, "erased");
            });
        EXPECT_EQ(text_of(answer), (folder.path() / r.written).string());
        EXPECT_EQ(support::read_whole_file(folder.path() / r.written), std::optional<std::string>("erased"));
        EXPECT_EQ(support::read_whole_file(photo), "the photo");
        for (const char * file : r.files) {
            if (std::string_view(file) != r.written) {
                EXPECT_EQ(support::read_whole_file(folder.path() / file), std::optional<std::string>(file))
                    << "written through the link";
            }
        }
        for (const char * sub : r.folders) {
            EXPECT_TRUE(fs::is_empty(folder.path() / sub)) << sub;
        }
        EXPECT_FALSE(fs::exists(folder.path() / "gone.png"));
        EXPECT_FALSE(fs::exists(folder.path() / "gone"));
        EXPECT_EQ(fs::is_symlink(folder.path() / "a_erased.png"), r.link_to != nullptr);
    }
}

}  // namespace
