// The file-system device's server behind this host's kernel FUSE client (each request laid in
// guest memory as a chain and served, as the device's worker serves it) against the same work in
// the plain host directory underneath: sequential 1 MiB writes and reads, and a metadata-heavy
// run (create, stat and unlink of 10,000 small files). One run, figures and ratios printed.
// Needs root and /dev/fuse.
//
// Reads through the mount start with the client's page cache of the file dropped, so that every
// byte goes through the server; the host file stays cached in both runs, so the ratio is the
// cost of the FUSE path itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fuse_chain_server.hpp"
#include "support/fuse_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kFileBytes = std::size_t{512} << 20;
constexpr int kSmallFiles = 10000;

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

double write_file(const fs::path& path) {
    std::vector<char> chunk(kChunk, 'w');
    return seconds([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) die("open for writing");
        for (std::size_t done = 0; done < kFileBytes; done += kChunk) {
            if (::write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) die("write");
        }
        if (::fsync(fd) != 0) die("fsync");
        ::close(fd);
    });
}

double read_file(const fs::path& path) {
    std::vector<char> chunk(kChunk);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open for reading");
    // Drops what the kernel caches on this side of the file system only.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const double taken = seconds([&] {
        std::size_t total = 0;
        while (true) {
            ssize_t n = ::read(fd, chunk.data(), kChunk);
            if (n < 0) die("read");
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        if (total != kFileBytes) die("short file");
    });
    ::close(fd);
    return taken;
}

struct Metadata {
    double create = 0, stat = 0, unlink = 0;
};

Metadata metadata_run(const fs::path& dir) {
    fs::create_directory(dir);
    std::vector<std::string> names;
    for (int i = 0; i < kSmallFiles; ++i) names.push_back((dir / ("file-" + std::to_string(i))).string());
    const std::string text(100, 's');
    Metadata m;
    m.create = seconds([&] {
        for (const auto& name : names) {
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                die("create");
            ::close(fd);
        }
    });
    m.stat = seconds([&] {
        struct stat st {};
        for (const auto& name : names) {
            if (::stat(name.c_str(), &st) != 0) die("stat");
        }
    });
    m.unlink = seconds([&] {
        for (const auto& name : names) {
            if (::unlink(name.c_str()) != 0) die("unlink");
        }
    });
    return m;
}

void row(const char* what, double plain, double mounted, double amount, const char* unit) {
    std::printf("%-28s %12.1f %12.1f %9.2fx slower\n", (std::string(what) + " (" + unit + ")").c_str(),
                amount / plain, amount / mounted, mounted / plain);
}

}  // namespace

int main() {
    if (auto reason = test_support::FuseMount::unavailable_reason(); !reason.empty()) {
        std::printf("fs_client_bench: skipped: %s\n", reason.c_str());
        return 0;
    }
    tavrok::test_support::TempDir work("fs-client-bench");
    const fs::path shared = work.path() / "shared";
    const fs::path mountpoint = work.path() / "mnt";
    fs::create_directory(shared);
    fs::create_directory(mountpoint);
    auto server = test_support::FuseChainServer::create(shared.string(), false,
                                                        std::make_shared<std::atomic<std::int32_t>>(0));
    if (!server) return 1;
    auto mount = test_support::FuseMount::mount(
        mountpoint, [&](auto request, auto reply) { return server->handle(request, reply); });
    if (!mount) {
        std::printf("fs_client_bench: %s\n", mount.error().c_str());
        return 1;
    }

    const double plain_write = write_file(shared / "plain.bin");
    const double mounted_write = write_file(mountpoint / "mounted.bin");
    // Both files stay in the host's page cache.
    const double plain_read = read_file(shared / "plain.bin");
    const double mounted_read = read_file(mountpoint / "mounted.bin");
    const Metadata plain_meta = metadata_run(shared / "plain-small");
    const Metadata mounted_meta = metadata_run(mountpoint / "mounted-small");
    const std::uint64_t requests = (*mount)->requests();
    (*mount)->unmount();

    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    std::printf("fs_client_bench: %zu MiB in 1 MiB calls, %d small files; one run\n", kFileBytes >> 20,
                kSmallFiles);
    std::printf("%-28s %12s %12s %16s\n", "", "plain", "through FUSE", "ratio");
    row("sequential write", plain_write, mounted_write, mib, "MiB/s");
    row("sequential read", plain_read, mounted_read, mib, "MiB/s");
    row("create", plain_meta.create, mounted_meta.create, kSmallFiles, "files/s");
    row("stat", plain_meta.stat, mounted_meta.stat, kSmallFiles, "files/s");
    row("unlink", plain_meta.unlink, mounted_meta.unlink, kSmallFiles, "files/s");
    std::printf("requests served: %llu; adapter failures: %zu; server errors: %zu\n",
                static_cast<unsigned long long>(requests), (*mount)->failures().size(),
                server->failures().size());
    return 0;
}
