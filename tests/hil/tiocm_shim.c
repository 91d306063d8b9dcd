// Preloaded into QEMU by tests/hil/hil.py. A pty has no modem lines, so the
// emulated UART and adapter behind one would only ever see CTS, DSR, DCD and RI
// low. This answers QEMU's TIOCMGET on the named ptys with the lines the
// harness writes to a file, one decimal TIOCM_* mask per file:
//   HIL_TIOCM_MAP="/dev/pts/3=/tmp/run/lines-s1;/dev/pts/4=/tmp/run/lines-ftdi0"
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The lines file for the pty behind fd, or NULL.
static const char *linesFileFor(int fd, char *buf, size_t size) {
    const char *map = getenv("HIL_TIOCM_MAP");
    if (!map)
        return NULL;
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return NULL;
    target[n] = 0;
    const size_t len = strlen(target);
    for (const char *p = map; *p;) {
        const char *eq = strchr(p, '=');
        if (!eq)
            return NULL;
        const char *end = strchr(eq, ';');
        if (!end)
            end = eq + strlen(eq);
        if ((size_t)(eq - p) == len && strncmp(p, target, len) == 0 &&
            (size_t)(end - eq - 1) < size) {
            memcpy(buf, eq + 1, (size_t)(end - eq - 1));
            buf[end - eq - 1] = 0;
            return buf;
        }
        p = *end ? end + 1 : end;
    }
    return NULL;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == TIOCMGET) {
        char path[256];
        if (linesFileFor(fd, path, sizeof path)) {
            int bits = 0;
            const int f = open(path, O_RDONLY | O_CLOEXEC);
            if (f >= 0) {
                char text[32] = {0};
                if (read(f, text, sizeof text - 1) > 0)
                    bits = atoi(text);
                close(f);
            }
            *(int *)arg = bits;
            return 0;
        }
    }
    return real(fd, request, arg);
}
