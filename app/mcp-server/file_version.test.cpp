// The digest of a file's bytes that tells whether the open photo is still the file's picture.
#include "app/mcp-server/file_version.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>  // mkfifo

#include <random>  // std::mt19937
#include <string>  // std::string

namespace {

namespace fs = std::filesystem;

// Equal for equal bytes; apart for one bit changed anywhere (the first byte, the middle, the last, in a whole block
// or the zero-filled last one, on either side of the reads' 1 MiB chunks) and for one zero byte more at the end.
TEST(ContentDigest, SeesEveryByteAndTheLength) {
    const test_support::temp_folder folder;
    const fs::path                  file = folder.path() / "photo.png";
    std::mt19937                    random(7);
    constexpr std::size_t           mib = std::size_t{1} << 20;
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33}, mib - 1, mib, mib + 1, 3 * mib + 5}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string bytes(size, '\0');
        for (char & byte : bytes) {
            byte = static_cast<char>(random());
        }
        test_support::write_text(file, bytes);
        const auto original = mcp::content_digest_of(file);
        ASSERT_TRUE(original.has_value());
        test_support::write_text(folder.path() / "copy.png", bytes);
        EXPECT_EQ(mcp::content_digest_of(folder.path() / "copy.png"), original);
        for (const std::size_t at : {std::size_t{0}, size / 2, size - 1, mib - 1, mib}) {
            if (at >= size) {
                continue;
            }
            std::string changed = bytes;
            changed[at] ^= 1;
            test_support::write_text(file, changed);
            EXPECT_NE(mcp::content_digest_of(file), original) << "byte " << at;
        }
        test_support::write_text(file, bytes + '\0');
        EXPECT_NE(mcp::content_digest_of(file), original) << "a zero byte more";
    }
    test_support::write_text(file, "");
    EXPECT_TRUE(mcp::content_digest_of(file).has_value()) << "an empty file";
}

// Two same-size files made to match under a 64-bit hash whose steps are each a bijection of one of four lanes of
// 8-byte words: the second word of a lane, 32 bytes on, undoes the first one's difference. 10 bytes apart, their
// digests differ; and the digest is BLAKE2b-256's (the empty string's is the published one).
TEST(ContentDigest, CraftedTwinsDifferAndTheDigestIsBlake2b) {
    const test_support::temp_folder folder;
    std::string                     first(64, '\0');
    first.replace(0, 5, "40x30");
    std::string second(64, '\0');
    second.replace(0, 5, "30x40");
    second.replace(32, 8, "\x95\xdc\x37\x06\xfe\x50\xf8\xed");
    test_support::write_text(folder.path() / "first.png", first);
    test_support::write_text(folder.path() / "second.png", second);
    const auto first_digest  = mcp::content_digest_of(folder.path() / "first.png");
    const auto second_digest = mcp::content_digest_of(folder.path() / "second.png");
    ASSERT_TRUE(first_digest && second_digest);
    EXPECT_NE(*first_digest, *second_digest);
    test_support::write_text(folder.path() / "empty.png", "");
    EXPECT_EQ(app::worker::digest_text(mcp::content_digest_of(folder.path() / "empty.png").value()),
              "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

// None for what is no regular file: a pipe or a device may never end, and the open that follows says what it is.
TEST(ContentDigest, NoneForWhatIsNoRegularFile) {
    const test_support::temp_folder folder;
    ASSERT_EQ(::mkfifo((folder.path() / "pipe.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder.path() / "zero.png");
    fs::create_directory(folder.path() / "album.png");
    for (const char * name : {"pipe.png", "zero.png", "album.png", "missing.png"}) {
        EXPECT_EQ(mcp::content_digest_of(folder.path() / name), std::nullopt) << name;
    }
}

}  // namespace
