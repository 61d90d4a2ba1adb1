// Test main shared by every test binary. It ends with _exit after flushing: a process in which ONNX Runtime
// tried (and failed) to append the WebGPU provider deadlocks in the runtime's teardown at a normal exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char ** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
    _exit(rc);
}
