// Forks a child that ends at once and reaps it, as an honest parent does, so that its pid is
// free for any process to take; writes that pid to the file $REAPED_PID_FILE, then lives two
// seconds more.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    const char* path = getenv("REAPED_PID_FILE");
    FILE* file = path != NULL && waitpid(child, NULL, 0) == child ? fopen(path, "w") : NULL;
    if (file == NULL || fprintf(file, "%d\n", (int)child) < 0 || fclose(file) != 0) {
        return 2;
    }
    const struct timespec a_while = {2, 0};
    nanosleep(&a_while, NULL);
    return 0;
}
