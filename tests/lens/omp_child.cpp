// An OpenMP program that forks after a parallel region, with the runtime's threads alive, and a
// child that starts another: libgomp's threads are not in the child, and its team waits for
// them for good, at the team's start or at the barrier inside the region (fork-locks ends the
// child as hung). The parent tells how the child ended.
#include <cstdio>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

int main() {
    long sum = 0;
#pragma omp parallel num_threads(4) reduction(+ : sum)
    sum += omp_get_thread_num();
    pid_t child = fork();
    if (child == 0) {
#pragma omp parallel num_threads(4)
        {
#pragma omp barrier
        } _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return 2;
    }
    std::printf("child: %s\n", WIFSIGNALED(status) ? "killed" : "exited");
    return sum > 0 ? 0 : 1;
}
