// reads_terminal [sleep]: prompts on its terminal and reads one line from it, as a password
// prompt does, then prints "read: LINE"; with "sleep", sleeps as the probe does after. Gives up
// after 10 seconds.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int terminal = open("/dev/tty", O_RDWR);
    if (terminal < 0) {
        return 2;
    }
    alarm(10);
    char line[64];
    ssize_t n = write(terminal, "name? ", 6) == 6 ? read(terminal, line, sizeof line - 1) : -1;
    if (n <= 0) {
        return 3;
    }
    line[n] = '\0';
    line[strcspn(line, "\n")] = '\0';
    printf("read: %s\n", line);
    fflush(stdout);
    alarm(0);
    if (argc > 1 && strcmp(argv[1], "sleep") == 0) {
        sleep(100);
    }
    return 0;
}
