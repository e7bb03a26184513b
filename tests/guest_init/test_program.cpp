// Started by the guest init in the PID 1 tests: writes what it was given
// (arguments, environment, working directory, process id, a resource limit,
// the mounts, whether lo is up) to /report.txt, then ends as its first argument says:
// "exit N", "kill", or "orphan" (leave an orphan behind and report whether
// init reaped it).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv, char** envp) {
    FILE* report = std::fopen("/report.txt", "w");
    if (!report) return 99;
    for (int i = 0; i < argc; ++i) std::fprintf(report, "arg=%s\n", argv[i]);
    for (char** entry = envp; *entry; ++entry) std::fprintf(report, "env=%s\n", *entry);
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd)) std::fprintf(report, "cwd=%s\n", cwd);
    std::fprintf(report, "pid=%d\n", static_cast<int>(getpid()));
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    std::fprintf(report, "nofile=%llu:%llu\n", static_cast<unsigned long long>(files.rlim_cur),
                 static_cast<unsigned long long>(files.rlim_max));
    if (FILE* mounts = std::fopen("/proc/self/mounts", "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, mounts)) {
            char source[256], target[256], type[64];
            if (std::sscanf(line, "%255s %255s %63s", source, target, type) == 3) {
                std::fprintf(report, "mount=%s %s\n", target, type);
            }
        }
        std::fclose(mounts);
    }
    if (FILE* flags = std::fopen("/sys/class/net/lo/flags", "r")) {
        unsigned value = 0;
        if (std::fscanf(flags, "%x", &value) == 1)
            std::fprintf(report, "lo_up=%s\n", (value & 1) ? "yes" : "no");
        std::fclose(flags);
    }
    if (argc >= 2 && std::strcmp(argv[1], "orphan") == 0) {
        // The middle process ends at once, so the last one is reparented to
        // init; once it has ended, only init's wait removes it from /proc.
        int channel[2];
        if (pipe(channel) != 0) return 98;
        pid_t middle = fork();
        if (middle == 0) {
            pid_t last = fork();
            if (last == 0) _exit(0);
            (void)!write(channel[1], &last, sizeof last);
            _exit(0);
        }
        pid_t last = 0;
        (void)!read(channel[0], &last, sizeof last);
        waitpid(middle, nullptr, 0);
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(last));
        struct stat info;
        bool gone = false;
        for (int i = 0; i < 3000 && !gone; ++i) {  // up to 30 s
            gone = stat(path, &info) != 0;
            timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
        std::fprintf(report, "orphan_reaped=%s\n", gone ? "yes" : "no");
    }
    std::fclose(report);
    if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "kill") == 0) raise(SIGKILL);
    return 0;
}
