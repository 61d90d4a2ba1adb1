// A fresh folder under the system's temporary folder, removed with everything in it when the test ends.
#pragma once

#include <cerrno>        // errno
#include <cstdlib>       // mkdtemp
#include <filesystem>    // std::filesystem
#include <fstream>       // std::ofstream
#include <string>        // std::string
#include <system_error>  // std::system_error

namespace test_support {

// The constructor makes the folder and the destructor deletes it, so what path() names exists only
// during the object's life, while write_text and read_text take any path.
class temp_folder {
public:
    temp_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-test-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "making a folder like " + pattern);
        }
        path_ = pattern;
    }
    ~temp_folder() {
        std::error_code ec;
        // A test may have taken away its own write permission here, which would stop remove_all;
        // the error codes keep the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    temp_folder(const temp_folder &)             = delete;
    temp_folder & operator=(const temp_folder &) = delete;

    const std::filesystem::path & path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path & path, const std::string & text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path & path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace test_support
