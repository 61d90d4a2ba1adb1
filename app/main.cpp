// Program entry point. The desktop window is wired in here once the host library exists.
#include <cstdio>

int main() {
    std::puts("zorvik 0.7.0");
    return 0;
}
