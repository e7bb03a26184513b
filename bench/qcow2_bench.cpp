// qcow2 image throughput against pread/pwrite of the same pattern on a raw file, in one run:
// 4 KiB random and 1 MiB sequential reads of a fully mapped image, 4 KiB random overwrites in
// place, and 4 KiB writes that each allocate a fresh cluster (64 KiB and 2 MiB clusters). The
// page cache holds both files; the figures show the cost of the image's own work per request.
//
//   qcow2_bench [image MiB]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "devices/virtio/block/image/disk_image.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace devices::virtio;
using namespace devices::virtio::block::image;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Ends the whole process on failure, so callers can dereference a result straight after the check.
void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "qcow2_bench: %s failed\n", what);
        std::exit(1);
    }
}

// Gives the caller sole ownership of a newly opened image. Each call opens the file again, so
// nothing held by an earlier image object carries over.
std::unique_ptr<DiskImage> open_image_at(const fs::path& path) {
    auto storage = FileStorage::open(path, true, false);
    must(storage.has_value(), "opening the image file");
    auto image = open_qcow2(*storage, true);
    must(image.has_value(), "opening the qcow2 image");
    return std::move(*image);
}

// `size` is in bytes. Only standard output is discarded, so an error message from qemu-img still
// reaches the terminal before `must` ends the run.
void create(const fs::path& path, const std::string& options, std::uint64_t size) {
    const std::string command = "qemu-img create -q -f qcow2 -o " + options + " '" + path.string() + "' " +
                                std::to_string(size) + " > /dev/null";
    must(std::system(command.c_str()) == 0, "qemu-img create");
}

// One request size and the order of offsets to visit, replayed identically on the image and on the
// raw file. `name` is borrowed, so its text must outlive the pattern.
struct Pattern {
    const char* name;
    bool write;
    std::size_t request;
    std::vector<std::uint64_t> offsets;
};

// Every request uses the first `p.request` bytes of `buffer`, which must be at least that long.
// Reads overwrite them, so a later write pattern stores whatever the last read left there.
double run_image(DiskImage& image, const Pattern& p, std::vector<std::uint8_t>& buffer) {
    const VolatileSlice slice{buffer.data(), p.request};
    const auto start = Clock::now();
    for (const std::uint64_t at : p.offsets) {
        auto done = p.write ? image.write_vectored(std::span(&slice, 1), at)
                            : image.read_vectored(std::span(&slice, 1), at);
        must(done.has_value(), p.name);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_raw(int fd, const Pattern& p, std::vector<std::uint8_t>& buffer) {
    const auto start = Clock::now();
    for (const std::uint64_t at : p.offsets) {
        const ssize_t n = p.write ? ::pwrite(fd, buffer.data(), p.request, static_cast<off_t>(at))
                                  : ::pread(fd, buffer.data(), p.request, static_cast<off_t>(at));
        // A short transfer counts as a failure, since the rate assumes that every request moved in
        // full.
        must(n == static_cast<ssize_t>(p.request), p.name);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rates are in units of 10^6 bytes: 100,000 requests of 4096 bytes in 0.5 s give 819.2 MB/s. Above
// 100% the image was faster than the raw file.
void report(const Pattern& p, double image_seconds, double raw_seconds) {
    const double bytes = static_cast<double>(p.request) * static_cast<double>(p.offsets.size());
    const double image_rate = bytes / image_seconds / 1e6;
    const double raw_rate = bytes / raw_seconds / 1e6;
    std::printf("%-40s %12.1f %12.1f %7.0f%%\n", p.name, image_rate, raw_rate, 100.0 * image_rate / raw_rate);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
    tavrok::test_support::TempDir dir("qcow2-bench");
    // As large as the biggest request, 1 MiB; smaller patterns use only its start.
    std::vector<std::uint8_t> buffer(1 << 20, 0x5a);
    // The fixed seed repeats the same random offsets on each run with the same size.
    std::mt19937_64 random(42);

    std::printf("qcow2 image against pread/pwrite on a raw file, %llu MiB\n",
                static_cast<unsigned long long>(size >> 20));
    std::printf("%-40s %12s %12s %8s\n", "pattern", "qcow2 MB/s", "raw MB/s", "ratio");

    // A fully mapped image and a raw file with the same bytes.
    const fs::path mapped = dir.path() / "mapped.qcow2";
    const fs::path raw = dir.path() / "mapped.raw";
    create(mapped, "cluster_size=65536", size);
    {
        auto image = open_image_at(mapped);
        const int fd = ::open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Pattern fill{"fill", true, 1 << 20, {}};
        // Covers the whole image, so later reads find data in every cluster and later overwrites
        // need no new one.
        for (std::uint64_t at = 0; at < size; at += 1 << 20) fill.offsets.push_back(at);
        (void)run_image(*image, fill, buffer);
        (void)run_raw(fd, fill, buffer);
        ::close(fd);
    }
    {
        auto image = open_image_at(mapped);
        const int fd = ::open(raw.c_str(), O_RDWR | O_CLOEXEC);
        Pattern random_read{"4 KiB random read", false, 4096, {}};
        Pattern overwrite{"4 KiB random overwrite", true, 4096, {}};
        // Picks a block number, then scales it to an aligned offset. With 256 MiB there are 65536
        // blocks, so a draw of 70000 becomes block 4464, at byte 18284544. Blocks can repeat.
        for (int i = 0; i < 100000; ++i) random_read.offsets.push_back(random() % (size / 4096) * 4096);
        for (int i = 0; i < 100000; ++i) overwrite.offsets.push_back(random() % (size / 4096) * 4096);
        Pattern sequential{"1 MiB sequential read", false, 1 << 20, {}};
        for (int pass = 0; pass < 4; ++pass) {
            for (std::uint64_t at = 0; at < size; at += 1 << 20) sequential.offsets.push_back(at);
        }
        // Overwrites come last, so both read patterns see the image as the fill left it.
        for (const Pattern* p : {&random_read, &sequential, &overwrite}) {
            (void)run_raw(fd, *p, buffer);  // warm both
            (void)run_image(*image, *p, buffer);
            const double image_seconds = run_image(*image, *p, buffer);
            const double raw_seconds = run_raw(fd, *p, buffer);
            report(*p, image_seconds, raw_seconds);
        }
        ::close(fd);
    }

    // Writes that each allocate a cluster of a fresh image, against the same writes to a fresh
    // sparse raw file.
    for (const std::uint64_t cluster : {std::uint64_t{65536}, std::uint64_t{2} << 20}) {
        const fs::path fresh = dir.path() / "fresh.qcow2";
        const fs::path fresh_raw = dir.path() / "fresh.raw";
        fs::remove(fresh);
        create(fresh, "cluster_size=" + std::to_string(cluster), size);
        const int fd = ::open(fresh_raw.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        must(::ftruncate(fd, static_cast<off_t>(size)) == 0, "ftruncate");
        // 256 MiB gives 4096 clusters of 64 KiB or 128 of 2 MiB.
        std::vector<std::uint64_t> clusters(size / cluster);
        std::iota(clusters.begin(), clusters.end(), 0);
        // A shuffle visits each cluster exactly once, whereas random draws could repeat one and
        // turn an allocation into an overwrite.
        std::shuffle(clusters.begin(), clusters.end(), random);
        const std::string name = "4 KiB allocating write, " + std::to_string(cluster >> 10) + " KiB clusters";
        Pattern allocating{name.c_str(), true, 4096, {}};
        // Lands inside the cluster and ends 12288 bytes into it, so no write touches a second
        // cluster.
        for (const std::uint64_t c : clusters) allocating.offsets.push_back(c * cluster + 8192);
        auto image = open_image_at(fresh);
        // Runs once with no warm-up, because a first pass would already allocate the clusters.
        const double image_seconds = run_image(*image, allocating, buffer);
        const double raw_seconds = run_raw(fd, allocating, buffer);
        report(allocating, image_seconds, raw_seconds);
        ::close(fd);
    }
    return 0;
}
