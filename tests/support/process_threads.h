// This process's threads as the kernel lists them, for test programs that must see a failing thread end or park.
// Both are states to wait for: how long a thread takes to get there on a busy machine has no bound.
#pragma once

#include <filesystem>  // std::filesystem::directory_iterator
#include <fstream>     // std::ifstream
#include <string>      // std::string
#include <vector>      // std::vector

#include <sys/syscall.h>  // SYS_pause, SYS_ppoll
#include <unistd.h>       // gettid

namespace test_support {

// The ids of this process's threads other than the calling one.
inline std::vector<std::string> other_threads() {
    const std::string        self = std::to_string(::gettid());
    std::vector<std::string> ids;
    for (const auto & task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() != self) {
            ids.push_back(task.path().filename().string());
        }
    }
    return ids;
}

// Whether thread `id` of this process waits in pause(), as a parked thread does. The C library's pause() is the
// pause system call where the kernel has one and ppoll without descriptors elsewhere.
inline bool is_paused(const std::string & id) {
#ifdef SYS_pause
    constexpr long pause_call = SYS_pause;
#else
    constexpr long pause_call = SYS_ppoll;
#endif
    std::ifstream in("/proc/self/task/" + id + "/syscall");
    long          call = -1;  // the file reads "running" while the thread runs
    return static_cast<bool>(in >> call) && call == pause_call;
}

}  // namespace test_support
