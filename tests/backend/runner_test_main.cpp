// "tavrok-runner-test": the program entry as the real executable has it for the runner, and
// nothing else. Its arguments go to check_runner_args before anything else runs; a runner body
// error prints "tavrok error: {}" and exits 1. With RUNNER_TEST_PROBE set, the VMM API is the real
// one except that, right before the VM would start, the process reports its confinement state
// (ids, mask, mounts, descriptors, whether its configuration is still in reach) on standard error.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/libzerp/runner.hpp"
#include "forwarding_zerp.hpp"
#include "support/files.hpp"

namespace {
using tavrok::test_support::read_file;

using namespace tavrok::backend::libzerp;

// The file-system type mounted at /tmp, from the last matching mount line.
std::string tmp_fs_type() {
    std::istringstream lines(read_file("/proc/self/mountinfo"));
    std::string line, type = "none";
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, devices, root, point;
        fields >> id >> parent >> devices >> root >> point;
        if (point != "/tmp") continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        after >> type;
    }
    return type;
}

std::string open_descriptors() {
    std::vector<int> fds;
    DIR* listing = ::opendir("/proc/self/fd");
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(listing);
    std::string out;
    for (const int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
    return out;
}

// The runner configuration's path: its files must stay reachable after confinement.
std::string g_config_path;

int parent_death_signal() {
    int signal = -1;
    ::prctl(PR_GET_PDEATHSIG, &signal, 0, 0, 0);
    return signal;
}

class ProbingZerp final : public ForwardingZerp {
public:
    ProbingZerp() : ForwardingZerp(real_zerp_api()) {}

    std::int32_t start_enter(std::int32_t ctx) override {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        std::ostringstream report;
        report << "probe.uid_map=" << read_file("/proc/self/uid_map")
               << "probe.gid_map=" << read_file("/proc/self/gid_map")
               << "probe.setgroups=" << read_file("/proc/self/setgroups") << "probe.umask=" << std::oct
               << mask << std::dec << "\nprobe.no_new_privs=" << ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)
               << "\nprobe.ids=" << ::getuid() << "," << ::getgid() << "\nprobe.tmp=" << tmp_fs_type()
               << "\nprobe.fds=" << open_descriptors()
               << "\nprobe.TMPDIR=" << (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "")
               << "\nprobe.parent_death_signal=" << parent_death_signal()
               << "\nprobe.config_readable=" << (::access(g_config_path.c_str(), R_OK) == 0 ? "yes" : "no")
               << "\n";
        const std::string text = report.str();
        (void)!::write(2, text.data(), text.size());
        return target_.start_enter(ctx);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    auto runner = check_runner_args(words);
    if (!runner) {
        std::fprintf(stderr, "tavrok error: %s\n", runner.error().text().c_str());
        return 1;
    }
    if (!*runner) {
        std::fputs("not the runner\n", stdout);
        return 2;
    }
    g_config_path = (*runner)->string();
    static ProbingZerp probing;
    tavrok::host::Result<void> result;
    if (std::getenv("RUNNER_TEST_PROBE") == nullptr) {
        result = run_libzerp_runner(**runner);
    } else {
        // The probing way ties the runner to its parent as the real entry does.
        result = tie_runner_to_parent(::getppid());
        if (result) result = run_libzerp_runner(**runner, probing);
    }
    if (!result) {
        std::fprintf(stderr, "tavrok error: %s\n", result.error().text().c_str());
        return 1;
    }
    return 0;
}
