// Holds flock() on a file or directory the way another updater run does, for the lock tests:
//   lock_holder <path> live <ms>     holds it for ms, then ends;
//   lock_holder <path> ending <ms>   its main thread ends at once, as a killed run's first thread does, while one
//                                    more thread still takes ms to exit: the lock goes with that thread.
// Prints "held" once the lock is held.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        return 1;
    std::puts("held");
    std::fflush(stdout);
    const auto hold = std::chrono::milliseconds(std::atoi(argv[3]));
    if (std::strcmp(argv[2], "ending") == 0) {
        std::thread([hold] { std::this_thread::sleep_for(hold); }).detach();
        ::pthread_exit(nullptr);
    }
    std::this_thread::sleep_for(hold);
    return 0;
}
