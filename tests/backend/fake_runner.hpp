#pragma once

// A stand-in for the runner process: it reports what it was started with (arguments, environment,
// standard input, the start-up gate and its cgroup membership at release) and then behaves as
// FAKE_RUNNER_AFTER says: "exit" at once, "exit-after-ms:N", or "hang" (ignoring SIGTERM).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/files.hpp"

extern char** environ;

namespace tavrok::backend::testing_support {
using tavrok::test_support::read_file;

// Writes the report through a rename so that a reader never sees half of it.
inline void publish(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

inline int fake_runner_main(int argc, char** argv) {
    const char* report_path = std::getenv("FAKE_RUNNER_REPORT");
    std::ostringstream report;
    report << "pid=" << ::getpid() << "\n";
    for (int i = 0; i < argc; ++i) report << "arg=" << argv[i] << "\n";
    for (char** entry = environ; *entry != nullptr; ++entry) report << "env=" << *entry << "\n";
    struct stat in {
    }, null{};
    const bool stdin_is_null = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
                               S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
    report << "stdin_null=" << (stdin_is_null ? 1 : 0) << "\n";

    if (const char* gate = std::getenv("TAVROK_LIBZERP_STARTUP_FD")) {
        const int fd = std::atoi(gate);
        unsigned char byte = 0;
        ssize_t n;
        do {
            n = ::read(fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        report << "gate_read=" << n << "\n"
               << "gate_byte=" << static_cast<int>(byte) << "\n";
        ::close(fd);
        // At release the daemon must already have placed this process in its cgroup.
        if (const char* procs = std::getenv("FAKE_RUNNER_CGROUP_PROCS")) {
            report << "cgroup_procs_at_release=" << read_file(procs);
        }
    }
    std::printf("fake runner stdout\n");
    std::fflush(stdout);
    std::fprintf(stderr, "fake runner stderr\n");
    if (report_path) publish(report_path, report.str());

    const std::string_view after =
        std::getenv("FAKE_RUNNER_AFTER") ? std::getenv("FAKE_RUNNER_AFTER") : "exit";
    const char* done_path = std::getenv("FAKE_RUNNER_DONE");
    if (after.starts_with("exit-after-ms:")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(after.substr(14).data())));
    } else if (after == "hang") {
        ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
    }
    if (done_path) publish(done_path, "done\n");
    return 0;
}

}  // namespace tavrok::backend::testing_support
