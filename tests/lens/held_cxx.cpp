// A lock of a C++ library held at a fork, taken through the library's own functions in a
// function of the program's; the child then waits for its copy, for good (fork-locks ends it
// as hung), and the parent tells how it ended. A thread named "holder" takes the lock in
// take_the_lock and waits there, inside it, while the main thread forks.
//
//   held_cxx std      std::mutex, through std::lock_guard
//   held_cxx unique   std::mutex, through std::unique_lock
//   held_cxx boost    boost::mutex, through boost::unique_lock
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::mutex std_lock;
boost::mutex boost_lock;
const char* mode = "";
int ready[2];
int release[2];

void hold_until_released() {
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) {
        _exit(3);
    }
}

__attribute__((noinline)) void take_the_lock() {
    if (std::strcmp(mode, "std") == 0) {
        std::lock_guard<std::mutex> hold(std_lock); // site: std
        hold_until_released();
    } else if (std::strcmp(mode, "unique") == 0) {
        std::unique_lock<std::mutex> hold(std_lock); // site: unique
        hold_until_released();
    } else {
        boost::unique_lock<boost::mutex> hold(boost_lock); // site: boost
        hold_until_released();
    }
}

void* holder(void* arg) {
    prctl(PR_SET_NAME, "holder");
    take_the_lock();
    return arg;
}

__attribute__((noinline)) void wait_in_child() {
    if (std::strcmp(mode, "boost") == 0) {
        boost_lock.lock(); // child: boost
    } else {
        std_lock.lock(); // child: std
    }
    _exit(0);
}

int run(int argc, char** argv) {
    mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "std") != 0 && std::strcmp(mode, "unique") != 0 &&
        std::strcmp(mode, "boost") != 0) {
        std::fprintf(stderr, "usage: held_cxx std|unique|boost\n");
        return 2;
    }
    pthread_t thread;
    char byte = 0;
    if (pipe(ready) != 0 || pipe(release) != 0 || pthread_create(&thread, nullptr, holder, nullptr) != 0 ||
        read(ready[0], &byte, 1) != 1) {
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        wait_in_child();
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return 2;
    }
    std::printf("child: %s\n", WIFSIGNALED(status) ? "killed" : "exited");
    return write(release[1], &byte, 1) == 1 && pthread_join(thread, nullptr) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "held_cxx: %s\n", error.what());
        return 2;
    }
}
