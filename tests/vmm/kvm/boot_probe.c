/* A guest's init for the boot tests and benchmarks: a static program with nothing to load. It
 * writes one line to the guest's console and resets the machine (reboot(RB_AUTOBOOT), which the
 * kernel carries out through the keyboard controller under "reboot=k"). Given the argument "hold"
 * it stays instead, so that a benchmark can look at a running guest. */

#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <unistd.h>

static const char kLine[] = "tavrok-boot-probe: running as init\n";

int main(int argc, char** argv) {
    int console = open("/dev/hvc0", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (console < 0) {
        /* A kernel that did not mount its device file system itself. */
        mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
        console = open("/dev/hvc0", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (console >= 0 && write(console, kLine, sizeof(kLine) - 1) < 0) {
        /* Nothing to tell: the missing line is the report. */
    }
    int hold = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "hold") == 0) hold = 1;
    }
    while (hold) pause();
    sync();
    reboot(RB_AUTOBOOT);
    /* Init must not end: the kernel would panic instead of resetting. */
    for (;;) pause();
}
