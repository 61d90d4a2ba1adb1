#include "support/parked_threads.h"

#include <atomic>      // std::atomic
#include <chrono>      // std::chrono::steady_clock
#include <cstdint>     // std::uint64_t
#include <filesystem>  // std::filesystem::directory_iterator
#include <fstream>     // std::ifstream
#include <string>      // std::string
#include <thread>      // std::this_thread::sleep_for

#include <sys/resource.h>  // setrlimit, RLIMIT_AS
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // fork, _exit

#include <gtest/gtest.h>

namespace support {
namespace {

// The threads of this process with this name (the kernel's comm of each task).
int threads_named(const std::string & name) {
    int n = 0;
    for (const auto & task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string   line;
        std::getline(comm, line);
        n += line == name ? 1 : 0;
    }
    return n;
}

// Waits until no thread of this name is left: a joined thread leaves the task list a moment after its join returns.
bool no_thread_named(const std::string & name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (threads_named(name) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ParkedThreads, RunEachHandedTaskOnItsOwnNamedThreadAndJoinIt) {
    auto pool = parked_threads::start(3, "parked-test");
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_EQ(threads_named("parked-test"), 3) << "started ahead of any task";

    // One record per task, all of them let go together.
    std::atomic<bool> go = false;
    struct task_state {
        std::atomic<bool> * go  = nullptr;
        std::atomic<bool>   ran = false;
        std::string         thread_name;
    } states[3];
    const auto task = [](void * raw) {
        auto & s = *static_cast<task_state *>(raw);
        s.go->wait(false);
        std::ifstream comm("/proc/thread-self/comm");
        std::getline(comm, s.thread_name);
        s.ran.store(true);
    };
    for (task_state & s : states) {
        s.go = &go;
    }
    void * first  = (*pool)->hand_over(task, &states[0]);
    void * second = (*pool)->hand_over(task, &states[1]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE((*pool)->running());
    go.store(true);
    go.notify_all();
    parked_threads::join(first);
    parked_threads::join(second);
    EXPECT_TRUE(states[0].ran.load() && states[1].ran.load()) << "join waits for the task";
    EXPECT_EQ(states[0].thread_name, "parked-test");
    EXPECT_EQ(states[1].thread_name, "parked-test");
    EXPECT_FALSE((*pool)->running());

    void * third = (*pool)->hand_over(task, &states[2]);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ((*pool)->hand_over(task, &states[2]), nullptr) << "a fourth task finds no thread";
    parked_threads::join(third);
    EXPECT_TRUE(states[2].ran.load());
}

TEST(ParkedThreads, EndTheThreadsNeverHandedATask) {
    {
        auto pool = parked_threads::start(4, "parked-idle");
        ASSERT_TRUE(pool) << pool.error();
        EXPECT_EQ(threads_named("parked-idle"), 4);
    }
    EXPECT_TRUE(no_thread_named("parked-idle")) << "the pool's end joins its parked threads";
}

// In a child whose address space has room for two more thread stacks but not for five: the third start fails, and
// the two started are ended before the error comes back.
TEST(ParkedThreads, WhenOneCannotStartTheOthersEndAndTheErrorIsTheSystems) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr std::size_t stack = std::size_t{64} << 20;
        std::ifstream         status("/proc/self/status");
        std::uint64_t         size = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmSize:")) {
                size = std::stoull(line.substr(7)) * 1024;
            }
        }
        rlimit capped{};
        ::getrlimit(RLIMIT_AS, &capped);
        capped.rlim_cur = size + 2 * stack + stack / 2;
        if (::setrlimit(RLIMIT_AS, &capped) != 0) {
            ::_exit(10);
        }
        auto pool = parked_threads::start(5, "parked-cap", stack);
        if (pool) {
            ::_exit(11);
        }
        if (pool.error() != "Resource temporarily unavailable (os error 11)") {
            ::_exit(12);
        }
        ::_exit(no_thread_named("parked-cap") ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no cap, 11: every thread started, 12: another error, 13: threads left";
}

}  // namespace
}  // namespace support
