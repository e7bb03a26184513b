// The zerp_* calls through their C ABI, and what they leave in the context table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vmm/builder/builder.hpp"
#include "vmm/context.hpp"
#include "vmm/start.hpp"
#include "vmm/zerp.h"
#include "vmm_base/logging.hpp"

namespace vmm {
namespace {

namespace fs = std::filesystem;
using tavrok::test_support::read_file;

using TempDir = tavrok::test_support::TempDir;

// Sets one environment variable for a scope, or unsets it when `value` is null, and puts the
// earlier state back at the end. The environment belongs to the whole process, so each guard has
// to outlive the calls that read the variable. Guards on the same name nest, because locals are
// destroyed in reverse order.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, since the pointer from getenv may not survive
        // a setenv. A variable that was not set leaves `old_` empty, which differs from one set to
        // an empty text: the destructor then unsets it again.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sends the VMM's log to a file for the life of the object (trace level, no colour).
class CapturedLog {
public:
    // O_TRUNC empties a file left by an earlier object, so tests that loop can use one path for
    // every case. Level 5 is trace, style 2 turns colour off, and option 1 makes the logger ignore
    // ZERP_LOG and ZERP_LOG_STYLE, so the caller's environment cannot change what is captured.
    explicit CapturedLog(const fs::path& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The descriptor passes to the logger here, which is why the class keeps just the path and
        // has no close of its own.
        EXPECT_EQ(zerp_init_log(fd, 5, 2, 1), 0);
    }
    // Points the log at stderr with level 1 (error). This is a fixed state and not the one found
    // by the constructor, so a captured log inside another would not give the outer one its file
    // back.
    ~CapturedLog() { zerp_init_log(2, 1, 2, 1); }
    // Reads the whole file again on each call. A test that cares about one step notes the size
    // first and looks at what follows that offset.
    std::string text() const { return read_file(path_); }

private:
    fs::path path_;
};

// Gives a copy of the table's entry to compare against. An unknown id is recorded as a test
// failure and yields a default context, so the caller goes on without touching an empty optional.
ZerpContext snapshot(int32_t ctx) {
    auto context = context_snapshot(ctx);
    EXPECT_TRUE(context.has_value());
    return context.value_or(ZerpContext{});
}

// A context that meets the precondition of zerp_set_root_disk_remount, which refuses one without
// block devices. The image need not exist: adding a disk records its path, and the file is opened
// when the VM is built.
int32_t context_with_disk() {
    const int32_t ctx = zerp_create_ctx();
    EXPECT_EQ(zerp_add_disk3(ctx, "rootfs", "/images/rootfs.raw", 0, true, false, 1), 0);
    return ctx;
}

// The byte 0xff occurs in no valid UTF-8 sequence, so conversion fails whatever stands before it.
const char* const kInvalidUtf8 = "bad\xff";

// Ids count up by one and a release does not return its number. With first = 7, second is 8, and
// the context made after releasing 7 is 9. The exact numbers hold because nothing else creates
// contexts while this test runs.
TEST(ZerpApi, IdsAreNeverReused) {
    const int32_t first = zerp_create_ctx();
    ASSERT_GE(first, 0);
    const int32_t second = zerp_create_ctx();
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(zerp_release_ctx(first), 0);
    EXPECT_EQ(zerp_create_ctx(), first + 2);
    EXPECT_EQ(zerp_release_ctx(first), -ENOENT);
    // A negative id is answered like any other id that is not in the table, with -ENOENT and not
    // -EINVAL.
    EXPECT_EQ(zerp_release_ctx(-1), -ENOENT);
    EXPECT_EQ(zerp_set_workdir(first, "/"), -ENOENT);
}

TEST(ZerpApi, NewContextHasTheDefaults) {
    const auto context = snapshot(zerp_create_ctx());
    EXPECT_EQ(context.resources.vcpu_count, 1);
    EXPECT_EQ(context.resources.mem_size_mib, 128u);
    EXPECT_EQ(context.resources.ht_enabled, false);
    // Neither a kernel nor a firmware is preset, so both optionals are empty until a setter fills
    // them.
    EXPECT_FALSE(context.resources.kernel_bundle);
    EXPECT_FALSE(context.resources.firmware_path);
    EXPECT_EQ(context.vsock_mode, VsockMode::Implicit);
    EXPECT_TRUE(context.block_configs.empty());
}

TEST(ZerpApi, VmConfig) {
    struct Case {
        bool known;
        uint8_t vcpus;
        uint32_t mib;
        int32_t result;
    };
    // Zero is refused for either value, while the largest of each type is stored: 255 vCPUs, and
    // 4294967295 MiB. The setter does not compare them with what the host can give.
    const std::vector<Case> cases{
        {true, 0, 512, -EINVAL},   {true, 2, 0, -EINVAL},    {true, 255, 1, 0},
        {true, 2, 4294967295u, 0}, {false, 0, 512, -ENOENT},
    };
    for (const auto& c : cases) {
        // Ids from 1000000 up stand for contexts that do not exist. This works as long as the
        // counter, which grows by one per context, stays far below them in one test process.
        const int32_t ctx = c.known ? zerp_create_ctx() : 1000000;
        // The cast makes the failure text show a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(zerp_set_vm_config(ctx, c.vcpus, c.mib), c.result) << int(c.vcpus) << " " << c.mib;
        if (c.known) {
            const auto context = snapshot(ctx);
            // A refused call changes neither field. For {2, 0} the valid count of 2 must not be
            // stored either: the context still has 1 vCPU and 128 MiB.
            EXPECT_EQ(context.resources.vcpu_count, c.result == 0 ? c.vcpus : 1);
            EXPECT_EQ(context.resources.mem_size_mib, c.result == 0 ? c.mib : 128u);
        }
    }
}

TEST(ZerpApi, ConsoleOutputCanBeSetOnce) {
    const int32_t ctx = zerp_create_ctx();
    EXPECT_EQ(zerp_set_console_output(ctx, "/run/first.log"), 0);
    EXPECT_EQ(zerp_set_console_output(ctx, "/run/second.log"), -EINVAL);
    // The refused second call must leave the first path in place, so the result code alone is not
    // enough to check.
    EXPECT_EQ(snapshot(ctx).console_output, "/run/first.log");
}

TEST(ZerpApi, TextsThatAreNotUtf8AreRefusedBeforeTheContextIsLookedUp) {
    // An unknown id on its own gives -ENOENT. Getting -EINVAL for it shows that the texts were
    // converted before the table was searched.
    const int32_t unknown = 1000001;
    // The first entry is valid, so the conversion has to go on to the second one to find the bad
    // byte.
    const char* argv[] = {"/bin/agent", kInvalidUtf8, nullptr};
    const char* envp[] = {kInvalidUtf8, nullptr};
    struct Case {
        std::string call;
        int32_t result;
    };
    // The calls are made while this list is built. Each has one bad text and valid or null values
    // for the rest, so a wrong result points at a single parameter.
    const std::vector<Case> cases{
        {"set_console_output", zerp_set_console_output(unknown, kInvalidUtf8)},
        {"set_kernel_console", zerp_set_kernel_console(unknown, kInvalidUtf8)},
        {"set_workdir", zerp_set_workdir(unknown, kInvalidUtf8)},
        {"set_exec path", zerp_set_exec(unknown, kInvalidUtf8, nullptr, nullptr)},
        {"set_exec argv", zerp_set_exec(unknown, "/bin/agent", argv, nullptr)},
        {"set_exec envp", zerp_set_exec(unknown, "/bin/agent", nullptr, envp)},
        {"set_firmware", zerp_set_firmware(unknown, kInvalidUtf8)},
        {"set_kernel path", zerp_set_kernel(unknown, kInvalidUtf8, 1, nullptr, nullptr)},
        {"set_kernel initramfs", zerp_set_kernel(unknown, "/k", 1, kInvalidUtf8, nullptr)},
        {"set_kernel cmdline", zerp_set_kernel(unknown, "/k", 1, nullptr, kInvalidUtf8)},
        {"remount device", zerp_set_root_disk_remount(unknown, kInvalidUtf8, nullptr, nullptr)},
        {"remount fstype", zerp_set_root_disk_remount(unknown, "/dev/vda", kInvalidUtf8, nullptr)},
        {"remount options", zerp_set_root_disk_remount(unknown, "/dev/vda", nullptr, kInvalidUtf8)},
        {"add_disk3 id", zerp_add_disk3(unknown, kInvalidUtf8, "/d", 0, false, false, 0)},
        {"add_disk3 path", zerp_add_disk3(unknown, "d", kInvalidUtf8, 0, false, false, 0)},
        {"add_vsock_port2", zerp_add_vsock_port2(unknown, 1, kInvalidUtf8, false)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, -EINVAL) << c.call;
    // Valid texts on the same unknown context are -2.
    EXPECT_EQ(zerp_set_workdir(unknown, "/"), -ENOENT);
    // Format 1 does not open the kernel file at this point, so "/k" need not exist for the call to
    // reach the context lookup.
    EXPECT_EQ(zerp_set_kernel(unknown, "/k", 1, nullptr, nullptr), -ENOENT);
}

TEST(ZerpApi, ConversionFailuresAreLogged) {
    TempDir dir;
    // Declared after `dir`, hence destroyed before it: the logger lets go of the file before its
    // directory is removed.
    CapturedLog log(dir.path() / "vmm.log");
    const int32_t ctx = zerp_create_ctx();
    const char* argv[] = {kInvalidUtf8, nullptr};
    EXPECT_EQ(zerp_set_exec(ctx, kInvalidUtf8, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(zerp_set_exec(ctx, "/a", argv, nullptr), -EINVAL);
    EXPECT_EQ(zerp_set_firmware(ctx, kInvalidUtf8), -EINVAL);
    EXPECT_EQ(zerp_set_kernel(ctx, kInvalidUtf8, 1, nullptr, nullptr), -EINVAL);
    // The initramfs is examined in this call, because its size is stored with the kernel. A path
    // that is not there fails now, although "/k" itself is not opened.
    EXPECT_EQ(zerp_set_kernel(ctx, "/k", 1, (dir.path() / "missing").c_str(), nullptr), -EINVAL);
    // All texts are valid here; the call fails because this context has no disk.
    EXPECT_EQ(zerp_set_root_disk_remount(ctx, "/dev/vda", nullptr, nullptr), -EINVAL);
    EXPECT_EQ(zerp_set_console_output(ctx, kInvalidUtf8), -EINVAL);
    const auto text = log.text();
    // The exec texts are reported at debug level and the other failures at error level, so the
    // trace-level capture is needed to see all six.
    for (const char* line :
         {"debug] zerp: Error parsing exec_path: ", "debug] zerp: Error parsing args: ",
          "error] zerp: Error parsing firmware_path: ", "error] zerp: Error parsing kernel_path: ",
          "error] zerp: Can't read initramfs metadata: ", "error] zerp: No block devices configured"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // The console output call logs nothing of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
}

TEST(ZerpApi, SocketDeviceModes) {
    const int32_t fresh = zerp_create_ctx();
    // The feature bits are checked before the mode: 4 is refused as a value on the same context
    // that answers 0 with -EEXIST.
    EXPECT_EQ(zerp_add_vsock(fresh, 4), -EINVAL);
    // A new context is in Implicit mode, which counts as having a socket device. It has to be
    // disabled before an explicit one can be added.
    EXPECT_EQ(zerp_add_vsock(fresh, 0), -EEXIST);
    EXPECT_EQ(zerp_disable_implicit_vsock(fresh), 0);
    EXPECT_EQ(zerp_add_vsock(fresh, 3), 0);
    EXPECT_EQ(snapshot(fresh).vsock_mode, VsockMode::Explicit);
    EXPECT_EQ(snapshot(fresh).tsi_features, 3u);
    // Explicit mode blocks a second device just as Implicit does; the features set by the first
    // call are not replaced.
    EXPECT_EQ(zerp_add_vsock(fresh, 0), -EEXIST);
    // Disabling again from Explicit goes back to Disabled.
    EXPECT_EQ(zerp_disable_implicit_vsock(fresh), 0);
    EXPECT_EQ(snapshot(fresh).vsock_mode, VsockMode::Disabled);
    EXPECT_EQ(zerp_add_vsock(1000002, 0), -ENOENT);
    // With both an unknown id and bad features the answer is -EINVAL, so the features are checked
    // before the context is looked up.
    EXPECT_EQ(zerp_add_vsock(1000002, 9), -EINVAL);
}

TEST(ZerpApi, PortMappings) {
    TempDir dir;
    const auto existing = dir.path() / "taken.sock";
    // The unnamed stream creates an empty regular file and closes it at once. What sits at the
    // path need not be a socket to block a listening mapping.
    std::ofstream(existing) << "";
    const auto socket = (dir.path() / "bridge.sock").string();

    const int32_t disabled = zerp_create_ctx();
    ASSERT_EQ(zerp_disable_implicit_vsock(disabled), 0);
    // No file exists at this path, so the refusal comes from the missing socket device. The ports
    // are checked against the mode, and Disabled gives -ENODEV.
    EXPECT_EQ(zerp_add_vsock_port2(disabled, 11000, socket.c_str(), true), -ENODEV);
    // The file check comes before the context lookup.
    EXPECT_EQ(zerp_add_vsock_port2(1000003, 11000, existing.c_str(), true), -EEXIST);
    EXPECT_EQ(zerp_add_vsock_port2(1000003, 11000, socket.c_str(), true), -ENOENT);
    // A connecting mapping does not care whether the path exists.
    const int32_t implicit = zerp_create_ctx();
    EXPECT_EQ(zerp_add_vsock_port2(implicit, 5, existing.c_str(), false), 0);
    // The same port number replaces the whole entry, both path and direction, and does not add a
    // second one. After the next call the map therefore holds two ports, 5 and 6.
    EXPECT_EQ(zerp_add_vsock_port2(implicit, 5, socket.c_str(), true), 0);  // replaces port 5
    EXPECT_EQ(zerp_add_vsock_port2(implicit, 6, existing.c_str(), false), 0);
    const VsockPortMap expected{{5, {socket, true}}, {6, {existing.string(), false}}};
    EXPECT_EQ(snapshot(implicit).port_map, expected);
    // A dangling symbolic link is a file at the path too.
    const auto link = dir.path() / "dangling.sock";
    // The target does not exist, so a check that followed the link would report nothing there.
    // Refusing it shows that the link itself is looked at.
    fs::create_symlink(dir.path() / "nowhere", link);
    EXPECT_EQ(zerp_add_vsock_port2(implicit, 7, link.c_str(), true), -EEXIST);
}

TEST(ZerpApi, RootRemountNeedsADiskAndHappensOnceInAFreshPrivateDirectory) {
    TempDir dir;
    // Two levels that do not exist yet: the successful call below must create the parents as well
    // as the directory itself.
    const auto tmp = dir.path() / "missing/parents";
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    CapturedLog log(dir.path() / "vmm.log");

    const int32_t bare = zerp_create_ctx();
    EXPECT_EQ(zerp_set_root_disk_remount(bare, "/dev/vda", "ext4", "ro"), -EINVAL);
    // The disk check comes before any directory is made, so a refused call leaves nothing on disk,
    // not even the parents.
    EXPECT_FALSE(fs::exists(tmp));

    const int32_t ctx = context_with_disk();
    ASSERT_EQ(zerp_set_root_disk_remount(ctx, "/dev/vda", "ext4", "ro"), 0);
    // The values differ from the first call on purpose: the checks below still find /dev/vda, ext4
    // and ro, so the refused call overwrote nothing.
    EXPECT_EQ(zerp_set_root_disk_remount(ctx, "/dev/vdb", "ext4", "rw"), -EINVAL);
    EXPECT_NE(log.text().find("Root filesystem already configured"), std::string::npos);
    const auto context = snapshot(ctx);
    ASSERT_EQ(context.resources.fs_devices.size(), 1u);
    const auto& fs_device = context.resources.fs_devices[0];
    EXPECT_EQ(fs_device.fs_id, "/dev/root");
    // 0x20000000 bytes are 512 MiB. The byte budget below is 16 << 20, that is 16777216 bytes or
    // 16 MiB.
    EXPECT_EQ(fs_device.shm_size, 0x20000000u);
    EXPECT_TRUE(fs_device.allow_root_removal);
    EXPECT_EQ(fs_device.byte_budget, std::uint64_t{16} << 20);
    EXPECT_FALSE(fs_device.read_only);
    const fs::path root = fs_device.shared_dir;
    EXPECT_EQ(root.parent_path(), tmp);
    const auto name = root.filename().string();
    // The prefix is 16 characters long and six more follow, 22 in all. This is an ASSERT because
    // substr(16) below would throw on a shorter name.
    ASSERT_EQ(name.size(), std::string("zerp-empty-root-").size() + 6);
    EXPECT_TRUE(name.starts_with("zerp-empty-root-"));
    // The cast matters where char is signed: isalnum is undefined for negative values other than
    // EOF.
    for (const char c : name.substr(16)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a directory would fail the next check.
    ASSERT_EQ(::lstat(root.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 covers the set-id and sticky bits too, so the directory must have the owner's
    // three bits and no others.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(context.block_root_device, "/dev/vda");
    EXPECT_EQ(context.block_root_fstype, "ext4");
    EXPECT_EQ(context.block_root_options, "ro");

    // Another context never shares it.
    const int32_t other = context_with_disk();
    // "auto" is stored as no file-system type and null options as no options, so neither will
    // appear on the kernel command line.
    ASSERT_EQ(zerp_set_root_disk_remount(other, "/dev/vda", "auto", nullptr), 0);
    const auto other_context = snapshot(other);
    // Both contexts ran under the same TMPDIR, so the six varying characters of the name have to
    // tell the two directories apart.
    EXPECT_NE(other_context.resources.fs_devices[0].shared_dir, fs_device.shared_dir);
    EXPECT_EQ(other_context.block_root_device, "/dev/vda");
    EXPECT_FALSE(other_context.block_root_fstype);
    EXPECT_FALSE(other_context.block_root_options);
}

// A context that never runs its VM, released or failing to start, takes its empty root with it.
TEST(ZerpApi, ContextsThatNeverRunLeaveNoEmptyRoot) {
    TempDir dir;
    ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
    CapturedLog log(dir.path() / "vmm.log");
    const int32_t released = context_with_disk();
    ASSERT_EQ(zerp_set_root_disk_remount(released, "/dev/vda", "ext4", "ro"), 0);
    // The path is noted while the context exists, since no snapshot can be taken after the
    // release. `at(0)` throws if the device is not there.
    const fs::path root = snapshot(released).resources.fs_devices.at(0).shared_dir;
    // A file inside makes the directory non-empty, so the release has to remove a whole tree and
    // not just an empty directory.
    std::ofstream(root / "left") << "x";
    EXPECT_EQ(zerp_release_ctx(released), 0);
    EXPECT_FALSE(fs::exists(root));

    const int32_t failing = context_with_disk();
    ASSERT_EQ(zerp_set_root_disk_remount(failing, "/dev/vda", "ext4", "ro"), 0);
    const fs::path failing_root = snapshot(failing).resources.fs_devices.at(0).shared_dir;
    // Format 1 accepts a path that does not exist, which moves the failure into the start, after
    // the empty root has been made.
    ASSERT_EQ(zerp_set_kernel(failing, "/nonexistent/vmlinux", 1, nullptr, nullptr), 0);
    EXPECT_EQ(zerp_start_enter(failing), -EINVAL);
    EXPECT_FALSE(fs::exists(failing_root));
}

TEST(ZerpApi, RootRemountFailsWhenItsDirectoryCannotBeMade) {
    TempDir dir;
    const auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    // A path below a regular file cannot be created by any user, root included, so the failure
    // does not depend on the permissions the test runs with.
    ScopedEnv tmpdir("TMPDIR", (blocker / "below").c_str());
    const int32_t ctx = context_with_disk();
    EXPECT_EQ(zerp_set_root_disk_remount(ctx, "/dev/vda", "ext4", "ro"), -EINVAL);
    // A failed remount leaves the context as it was: no device is listed and no block root is
    // stored, so the two parts cannot disagree.
    EXPECT_TRUE(snapshot(ctx).resources.fs_devices.empty());
    EXPECT_FALSE(snapshot(ctx).block_root_device);
}

TEST(ZerpApi, ExecArgumentsAndEnvironment) {
    // The blank in the value lets the test see where the quotes go when the process environment is
    // taken over.
    ScopedEnv marker("ZERP_API_TEST_MARKER", "a b");
    const char* argv[] = {"/usr/local/bin/agent", "two words", nullptr};
    // An empty list and a null pointer differ for the environment: empty means no entries, null
    // means the environment of this process. For the arguments both give an empty text.
    const char* empty[] = {nullptr};
    const char* envp[] = {"A=1", "B=x y", nullptr};
    struct Case {
        std::string name;
        const char* const* argv;
        const char* const* envp;
        std::string args;
        std::optional<std::string> env;  // none: the process environment
    };
    // Each entry is put in double quotes and the entries are joined by one blank, so "two words"
    // stays one argument. The executable's path is stored apart and is not added to the arguments:
    // with no argv, args is empty.
    const std::vector<Case> cases{
        {"both", argv, envp, "\"/usr/local/bin/agent\" \"two words\"", "\"A=1\" \"B=x y\""},
        {"empty environment", argv, empty, "\"/usr/local/bin/agent\" \"two words\"", ""},
        {"no arguments", nullptr, empty, "", ""},
        {"process environment", empty, nullptr, "", std::nullopt},
    };
    for (const auto& c : cases) {
        const int32_t ctx = zerp_create_ctx();
        ASSERT_EQ(zerp_set_exec(ctx, "/usr/local/bin/agent", c.argv, c.envp), 0) << c.name;
        const auto context = snapshot(ctx);
        EXPECT_EQ(context.exec_path, "/usr/local/bin/agent");
        EXPECT_EQ(context.args, c.args) << c.name;
        if (c.env) {
            EXPECT_EQ(context.env, c.env) << c.name;
        } else {
            ASSERT_TRUE(context.env);
            // Entries from the process environment are quoted around the value, NAME="a b", with a
            // blank before each. Entries passed by the caller are quoted as a whole, "NAME=a b".
            EXPECT_NE(context.env->find(" ZERP_API_TEST_MARKER=\"a b\""), std::string::npos) << *context.env;
            EXPECT_TRUE(context.env->starts_with(" ")) << *context.env;
        }
    }
}

TEST(ZerpApi, ExecReadsAtMost4096Entries) {
    // The pointers in `argv` refer to these strings, so the vector must not grow or shrink before
    // the call.
    std::vector<std::string> storage(4100, "x");
    std::vector<const char*> argv;
    for (const auto& entry : storage) argv.push_back(entry.c_str());
    argv.push_back(nullptr);
    const int32_t ctx = zerp_create_ctx();
    ASSERT_EQ(zerp_set_exec(ctx, "/a", argv.data(), nullptr), 0);
    // Each entry "x" takes 3 characters with its quotes. 4096 entries give 12288, and the 4095
    // blanks between them bring it to 16383. The last four entries are dropped without an error.
    EXPECT_EQ(snapshot(ctx).args->size(), 4096u * 3 + 4095);
}

TEST(ZerpApi, Kernels) {
    TempDir dir;
    const auto raw = dir.path() / "vmlinux.raw";
    {
        // The inner scope closes the stream, so all 8192 bytes are in the file before it is
        // mapped.
        std::ofstream out(raw, std::ios::binary);
        out << std::string(8192, 'k');
    }
    const auto initrd = dir.path() / "initrd";
    std::ofstream(initrd) << "12345";
    const auto empty = dir.path() / "empty";
    std::ofstream(empty) << "";

    const int32_t ctx = zerp_create_ctx();
    // The file is good; format 6 is what gets refused.
    EXPECT_EQ(zerp_set_kernel(ctx, raw.c_str(), 6, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(zerp_set_kernel(ctx, (dir.path() / "missing").c_str(), 0, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(zerp_set_kernel(ctx, empty.c_str(), 0, nullptr, nullptr), -EINVAL);
    // A compressed kernel is not looked at until start.
    EXPECT_EQ(zerp_set_kernel(ctx, (dir.path() / "missing").c_str(), 1, nullptr, nullptr), 0);
    // The initramfs is measured by this call, hence the 5 bytes found below. The compressed kernel
    // "/k.gz" is just recorded. This call also replaces the kernel set by the one before it.
    EXPECT_EQ(zerp_set_kernel(ctx, "/k.gz", 4, initrd.c_str(), "console=ttyS0"), 0);
    auto context = snapshot(ctx);
    ASSERT_TRUE(context.resources.external_kernel);
    EXPECT_EQ(context.resources.external_kernel->kernel_path, "/k.gz");
    EXPECT_EQ(context.resources.external_kernel->format, KernelFormat::ImageGz);
    EXPECT_EQ(context.resources.external_kernel->initramfs_path, initrd.string());
    EXPECT_EQ(context.resources.external_kernel->initramfs_size, 5u);
    EXPECT_EQ(context.resources.external_kernel->cmdline, "console=ttyS0");
    EXPECT_FALSE(context.resources.kernel_bundle);

    // A Raw kernel is mapped now and placed at 0x80000000; its initramfs and command line are
    // ignored.
    ASSERT_EQ(zerp_set_kernel(ctx, raw.c_str(), 0, "/ignored", "ignored"), 0);
    context = snapshot(ctx);
    ASSERT_TRUE(context.resources.kernel_bundle);
    EXPECT_NE(context.resources.kernel_bundle->host_addr, 0u);
    // mmap returns page-aligned addresses, so the remainder is 0 if the address is the start of
    // the mapping.
    EXPECT_EQ(context.resources.kernel_bundle->host_addr % ::sysconf(_SC_PAGESIZE), 0u);
    EXPECT_EQ(context.resources.kernel_bundle->guest_addr, 0x80000000u);
    EXPECT_EQ(context.resources.kernel_bundle->entry_addr, 0x80000000u);
    EXPECT_EQ(context.resources.kernel_bundle->size, 8192u);
    // Reading through the address is valid while the context is in the table; the mapping goes
    // when the context is released.
    EXPECT_EQ(*reinterpret_cast<const char*>(context.resources.kernel_bundle->host_addr), 'k');
    // The file can be mapped, so this reaches the context lookup and fails there.
    EXPECT_EQ(zerp_set_kernel(1000004, raw.c_str(), 0, nullptr, nullptr), -ENOENT);
    EXPECT_EQ(zerp_release_ctx(ctx), 0);
}

TEST(ZerpApi, RawKernelMappingIsPrivateAndWritable) {
    TempDir dir;
    const auto raw = dir.path() / "vmlinux.raw";
    std::ofstream(raw, std::ios::binary) << std::string(8192, 'k');

    // The guest writes its kernel's data in place: the mapping takes writes, and they reach
    // neither the file nor another VM's mapping of it.
    const int32_t first = zerp_create_ctx();
    const int32_t second = zerp_create_ctx();
    ASSERT_EQ(zerp_set_kernel(first, raw.c_str(), 0, nullptr, nullptr), 0);
    ASSERT_EQ(zerp_set_kernel(second, raw.c_str(), 0, nullptr, nullptr), 0);
    // The snapshot is a temporary that ends with this statement. The address stays usable because
    // the context in the table still holds the mapping.
    auto* first_bytes = reinterpret_cast<char*>(snapshot(first).resources.kernel_bundle->host_addr);
    const auto* second_bytes =
        reinterpret_cast<const char*>(snapshot(second).resources.kernel_bundle->host_addr);
    first_bytes[0] = 'w';
    // The last byte of the file. With 4096-byte pages it lies on the second page, so both ends of
    // the mapping are shown to take writes.
    first_bytes[8191] = 'w';
    // A private mapping copies a page on the first write to it, so the other context still reads
    // the file's byte.
    EXPECT_EQ(second_bytes[0], 'k');
    EXPECT_EQ(read_file(raw), std::string(8192, 'k'));
    EXPECT_EQ(zerp_release_ctx(first), 0);
    EXPECT_EQ(zerp_release_ctx(second), 0);
}

// Whether this process maps any part of `path`.
bool mapped(const fs::path& path) {
    std::istringstream maps(read_file("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);) {
        // The path is the last field of a line in the maps file. For a file deleted while mapped
        // the kernel adds " (deleted)", which would not match, so the files asked about must still
        // exist.
        if (line.ends_with(" " + path.string())) return true;
    }
    return false;
}

TEST(ZerpApi, RawKernelFailuresAreLogged) {
    TempDir dir;
    CapturedLog log(dir.path() / "vmm.log");
    const auto empty = dir.path() / "empty";
    std::ofstream(empty) << "";
    const int32_t ctx = zerp_create_ctx();
    struct Case {
        const char* name;
        fs::path path;
        const char* line;
    };
    const Case cases[] = {
        {"missing", dir.path() / "missing",
         "error] zerp: Error opening external kernel: No such file or directory (os error 2)\n"},
        // Nothing to map: a file of 0 bytes, and a directory.
        {"empty", empty, "error] zerp: Can't load kernel into process map\n"},
        {"directory", dir.path(), "error] zerp: Can't load kernel into process map\n"},
    };
    for (const auto& c : cases) {
        // The log grows over the cases, so each case looks at the text from this offset on.
        const auto before = log.text().size();
        EXPECT_EQ(zerp_set_kernel(ctx, c.path.c_str(), 0, nullptr, nullptr), -EINVAL) << c.name;
        const auto written = log.text().substr(before);
        // The end of the new text is compared, newline included. Together with the count of one
        // newline this shows that the failure wrote a single line.
        EXPECT_TRUE(written.ends_with(c.line)) << c.name << ": " << written;
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << c.name << ": " << written;
    }
    // None of the three failures may leave a half-made mapping in the context.
    EXPECT_FALSE(snapshot(ctx).resources.kernel_bundle);
    EXPECT_EQ(zerp_release_ctx(ctx), 0);
}

TEST(ZerpApi, ARawKernelMappingEndsWithItsContext) {
    TempDir dir;
    auto kernel_file = [&](const char* name) {
        const auto path = dir.path() / name;
        // The unnamed stream is destroyed at the end of the statement, so the 12288 bytes are
        // written out before the path is returned.
        std::ofstream(path, std::ios::binary) << std::string(3 * 4096, 'k');
        return path;
    };
    const auto first = kernel_file("first.raw");
    const auto second = kernel_file("second.raw");
    const auto orphan = kernel_file("orphan.raw");

    const int32_t ctx = zerp_create_ctx();
    ASSERT_EQ(zerp_set_kernel(ctx, first.c_str(), 0, nullptr, nullptr), 0);
    // Shows that `mapped` does find a live mapping; without this the later checks for absence
    // would prove little.
    EXPECT_TRUE(mapped(first));
    // A second Raw kernel replaces the first, whose mapping goes.
    ASSERT_EQ(zerp_set_kernel(ctx, second.c_str(), 0, nullptr, nullptr), 0);
    EXPECT_FALSE(mapped(first));
    EXPECT_TRUE(mapped(second));
    // Another format keeps the Raw mapping until the context goes.
    ASSERT_EQ(zerp_set_kernel(ctx, "/k.gz", 4, nullptr, nullptr), 0);
    EXPECT_TRUE(mapped(second));
    EXPECT_EQ(zerp_release_ctx(ctx), 0);
    EXPECT_FALSE(mapped(second));

    // A mapping made for a context that does not exist is not kept.
    EXPECT_EQ(zerp_set_kernel(1000005, orphan.c_str(), 0, nullptr, nullptr), -ENOENT);
    EXPECT_FALSE(mapped(orphan));
}

TEST(ZerpApi, DisksAreKeptInCallOrder) {
    const int32_t ctx = zerp_create_ctx();
    EXPECT_EQ(zerp_add_disk3(ctx, "rootfs", "/r.raw", 0, true, false, 1), 0);
    EXPECT_EQ(zerp_add_disk3(ctx, "workspace", "/w.qcow2", 1, false, true, 2), 0);
    // Format and last argument each accept 0 to 2, and 3 is refused in either place. Format 2 is
    // tried on an unknown context below, where -ENOENT shows that it passed the check.
    EXPECT_EQ(zerp_add_disk3(ctx, "bad", "/b", 3, false, false, 0), -EINVAL);
    EXPECT_EQ(zerp_add_disk3(ctx, "bad", "/b", 0, false, false, 3), -EINVAL);
    EXPECT_EQ(zerp_add_disk3(1000005, "x", "/b", 2, false, false, 0), -ENOENT);
    // The refused calls leave no entry between or after the two disks. The last field, 1, is not
    // an argument of the call but filled in by it.
    const std::vector<BlockDeviceConfig> expected{
        {"rootfs", "/r.raw", 0, true, false, 1, 1},
        {"workspace", "/w.qcow2", 1, false, true, 2, 1},
    };
    EXPECT_EQ(snapshot(ctx).block_configs, expected);
}

TEST(ZerpApi, ShutdownEventfdIsNeverOffered) {
    // An existing context answers -EINVAL and an unknown one -ENOENT, so a caller can tell the two
    // apart.
    EXPECT_EQ(zerp_get_shutdown_eventfd(zerp_create_ctx()), -EINVAL);
    EXPECT_EQ(zerp_get_shutdown_eventfd(1000006), -ENOENT);
}

TEST(ZerpApi, InitLogArguments) {
    struct Case {
        int fd;
        uint32_t level;
        uint32_t style;
        uint32_t options;
        int32_t result;
    };
    // Descriptors 0 and -2 are refused while -1 is accepted, as it stands for stderr. Styles end
    // at 2 and options at 1, but a level above 5 is no error. The order counts: the last entry
    // leaves its logger installed for the checks below.
    const std::vector<Case> cases{
        {0, 5, 2, 1, -EINVAL}, {-2, 5, 2, 1, -EINVAL}, {2, 5, 3, 1, -EINVAL},
        {2, 5, 2, 2, -EINVAL}, {-1, 3, 0, 1, 0},       {2, 9, 0, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zerp_init_log(c.fd, c.level, c.style, c.options), c.result) << c.fd << " " << c.style;
    }
    // The last one installed a trace-level logger.
    EXPECT_TRUE(log_enabled("zerp", LogLevel::Trace));
    EXPECT_TRUE(log_enabled("vmm::builder", LogLevel::Trace));

    // A taken-over descriptor is closed when the call fails.
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(zerp_init_log(fd, 5, 7, 1), -EINVAL);
    // fcntl fails on a descriptor that is no longer open. The check needs the number not to be
    // handed out again between the two calls.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    // Puts the error-level stderr log back, so the trace logger installed above does not go on
    // into other tests.
    ASSERT_EQ(zerp_init_log(2, 1, 2, 1), 0);
    EXPECT_FALSE(log_enabled("zerp", LogLevel::Warn));
}

TEST(ZerpLog, LevelsAndEnvironment) {
    struct Case {
        uint32_t level;
        uint32_t style;
        uint32_t options;
        const char* filter_env;
        const char* style_env;
        std::string filter;
        ColorMode color;
    };
    // With option 1 the environment is ignored: level 0 gives "off" even though ZERP_LOG says
    // trace. With option 0 each variable wins over its argument if set, and an unknown style such
    // as "sideways" falls back to the argument, here 1, Always.
    const std::vector<Case> cases{
        {0, 0, 1, "trace", "always", "off", ColorMode::Auto},
        {1, 1, 1, nullptr, nullptr, "error", ColorMode::Always},
        {4, 2, 1, "zerp=trace", "always", "debug", ColorMode::Never},
        {5, 2, 0, "zerp=trace", "always", "zerp=trace", ColorMode::Always},
        {3, 2, 0, nullptr, nullptr, "info", ColorMode::Never},
        {2, 1, 0, "warn", "sideways", "warn", ColorMode::Always},
        {100, 0, 1, nullptr, nullptr, "trace", ColorMode::Auto},
    };
    for (const auto& c : cases) {
        // A null value unsets the variable, so cases without one do not pick up a setting from the
        // shell that runs the tests.
        ScopedEnv filter("ZERP_LOG", c.filter_env);
        ScopedEnv style("ZERP_LOG_STYLE", c.style_env);
        auto settings = log_settings_for(2, c.level, c.style, c.options);
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->filter, c.filter) << c.level;
        EXPECT_EQ(settings->color, c.color) << c.level;
        EXPECT_EQ(settings->fd, 2);
    }
    // Descriptor -1 becomes 2, stderr; other numbers are kept as they are.
    EXPECT_EQ(log_settings_for(-1, 1, 0, 1)->fd, 2);
    EXPECT_EQ(log_settings_for(1, 1, 0, 1)->fd, 1);
    EXPECT_EQ(log_settings_for(7, 1, 0, 1)->fd, 7);
}

TEST(ZerpLog, FilterExpressions) {
    struct Case {
        std::string spec;
        std::string target;
        LogLevel level;
        bool enabled;
    };
    // An empty filter means error level. A part with a target decides for that target and what
    // lies below it after "::", so vmm covers vmm::linux::vstate but not vmmx. The part for
    // vmm::builder overrides the one for vmm. A bare name enables every level, and a part with an
    // unknown level is dropped while the rest still counts.
    const std::vector<Case> cases{
        {"info", "zerp", LogLevel::Info, true},
        {"info", "zerp", LogLevel::Debug, false},
        {"off", "zerp", LogLevel::Error, false},
        {"", "zerp", LogLevel::Error, true},
        {"", "zerp", LogLevel::Warn, false},
        {"warn,zerp=trace", "zerp", LogLevel::Trace, true},
        {"warn,zerp=trace", "vmm", LogLevel::Info, false},
        {"vmm=debug,vmm::builder=error", "vmm::builder", LogLevel::Info, false},
        {"vmm=debug,vmm::builder=error", "vmm::linux::vstate", LogLevel::Debug, true},
        {"vmm=debug", "vmmx", LogLevel::Debug, false},
        {"devices", "devices::virtio::device", LogLevel::Trace, true},
        {"zerp=bogus,info", "zerp", LogLevel::Info, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogFilter::parse(c.spec).enabled(c.target, c.level), c.enabled)
            << c.spec << " " << c.target << " " << log_level_name(c.level);
    }
}

TEST(ZerpStart, TakesTheContextWhateverHappens) {
    TempDir dir;
    CapturedLog log(dir.path() / "vmm.log");
    const int32_t released = zerp_create_ctx();
    ASSERT_EQ(zerp_release_ctx(released), 0);
    EXPECT_EQ(zerp_start_enter(released), -ENOENT);

    // A kernel that cannot be loaded: the build fails before anything is made.
    const int32_t ctx = zerp_create_ctx();
    // Format 1 leaves the file unopened until the start, which makes this a failure inside the
    // build.
    ASSERT_EQ(zerp_set_kernel(ctx, "/nonexistent/vmlinux", 1, nullptr, nullptr), 0);
    EXPECT_EQ(zerp_start_enter(ctx), -EINVAL);
    EXPECT_NE(log.text().find("error] zerp: Building the microVM failed: ElfOpenKernel("), std::string::npos)
        << log.text();
    // The start took the context out of the table before it failed. The caller has nothing left to
    // release, and a second start finds no context.
    EXPECT_EQ(zerp_release_ctx(ctx), -ENOENT);
    EXPECT_EQ(zerp_start_enter(ctx), -ENOENT);

    // The returning entry takes the context the same way; a VM that cannot be built answers -22
    // after the same log line and leaves the exit code alone.
    const int32_t other = zerp_create_ctx();
    ASSERT_EQ(zerp_set_kernel(other, "/nonexistent/vmlinux", 1, nullptr, nullptr), 0);
    // A value that no step here would store, so an unwanted write to `code` is noticed.
    int32_t code = 12345;
    // The failed start above wrote the same message. Searching from this offset makes sure the
    // second start wrote its own.
    const auto lines_before = log.text().size();
    EXPECT_EQ(zerp_start_run(other, &code), -EINVAL);
    EXPECT_EQ(code, 12345);
    EXPECT_NE(log.text().find("Building the microVM failed: ElfOpenKernel(", lines_before), std::string::npos)
        << log.text();
    // The context is already gone, so the answer is -ENOENT, with a null exit code pointer too.
    EXPECT_EQ(zerp_start_run(other, nullptr), -ENOENT);
}

TEST(ZerpStart, ABrokenInvariantInAContainedRunEndsTheRunNotTheProcess) {
    TempDir dir;
    CapturedLog log(dir.path() / "vmm.log");
    struct Case {
        const char* name;
        bool breaks;
        std::int32_t result;
    };
    const Case cases[] = {{"a body that returns", false, 7},
                          {"a body that meets a broken invariant", true, -EINVAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool unwound = false;
        const auto before = log.text().size();
        // A normal result passes through unchanged, 7 here. A call to `fatal` inside the body is
        // logged and turned into -EINVAL, and the caller goes on.
        const std::int32_t result = run_contained([&] {
            // Its destructor is the evidence that the stack is unwound. It refers to a flag
            // outside the body, because the object is gone by the time the result is checked.
            struct Made {
                bool& gone;
                ~Made() { gone = true; }
            } made{unwound};
            if (c.breaks) fatal("a device lost its eventfd");
            return 7;
        });
        EXPECT_EQ(result, c.result);
        // What the body made is destroyed either way.
        EXPECT_TRUE(unwound);
        const std::string written = log.text().substr(before);
        // Comparing with `breaks` checks both directions: the line must be there after a broken
        // invariant and must not be there after a normal return.
        EXPECT_EQ(written.find("error] zerp: The VM failed: a device lost its eventfd") != std::string::npos,
                  c.breaks)
            << written;
    }
    // Outside a contained run a broken invariant ends the process again.
    EXPECT_DEATH(fatal("after the contained run"), "after the contained run");
}

// The descriptors of this process that are epoll instances.
std::set<int> epoll_fds() {
    std::set<int> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // With the error code a descriptor that cannot be read, for instance one closed during the
        // scan, is passed over and no exception is thrown.
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        // Linux gives each epoll descriptor this link text, which is how it is told apart from
        // files, sockets and eventfds. The file name of the entry is the descriptor's number.
        if (!error && target == "anon_inode:[eventpoll]") found.insert(std::stoi(entry.path().filename()));
    }
    return found;
}

// How a built VM's run ends.
enum class End { GuestEnds, LoopFails, BrokenInvariant };

// Brings about one end from the event loop, at the first run: the guest reports code 5 and ends,
// the loop's epoll descriptor is replaced by one that is no epoll instance, or a device meets a
// broken invariant.
class Ender final : public event_manager::EventHandler {
public:
    // The two descriptors are borrowed numbers: the Vmm and the event manager own them and must be
    // alive when `process` runs.
    Ender(End end, int vm_exit_fd, VmmExitCode exit_code, int epoll_fd)
        : end_(end), vm_exit_fd_(vm_exit_fd), exit_code_(std::move(exit_code)), epoll_fd_(epoll_fd) {
        // Makes the event readable before the loop starts, so `process` is called on the loop's
        // first pass without another thread having to wake it.
        EXPECT_TRUE(event_.write(1));
    }
    void process(const event_manager::EpollEvent&, event_manager::EventManager&) override {
        (void)event_.read();
        switch (end_) {
            case End::GuestEnds: {
                // The code is stored before the exit event is written, so it is in place when the
                // Vmm handles that event and ends the run.
                exit_code_->store(5);
                const std::uint64_t one = 1;
                // An eventfd takes writes of exactly 8 bytes, hence the uint64_t.
                EXPECT_EQ(::write(vm_exit_fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
                break;
            }
            case End::LoopFails: {
                const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                // dup3 closes the epoll descriptor and puts /dev/null under the same number in one
                // step. The manager keeps using that number, and its next wait fails because it no
                // longer names an epoll instance.
                EXPECT_EQ(::dup3(null, epoll_fd_, O_CLOEXEC), epoll_fd_);
                ::close(null);
                break;
            }
            case End::BrokenInvariant:
                // No break follows, because `fatal` does not return: within a contained run it
                // unwinds out of the event loop.
                fatal("a device lost its queue");
        }
    }
    std::vector<event_manager::EpollEvent> interest_list() const override {
        // Asks for readability of its own event. The descriptor's number travels with it as the
        // data that the loop hands back.
        return {event_manager::EpollEvent(event_manager::EventSet(event_manager::EventSet::IN),
                                          static_cast<std::uint64_t>(event_.fd()))};
    }

private:
    End end_;
    int vm_exit_fd_;
    VmmExitCode exit_code_;
    int epoll_fd_;
    // Initialised before the constructor's body runs, so the write there has a valid descriptor.
    // If the eventfd cannot be made, `value()` throws.
    utils::EventFd event_ = utils::EventFd::create().value();
};

// Counts the notifications instead of setting a flag, so being told twice shows up as a failure.
class CountingObserver final : public ExitObserver {
public:
    void on_vmm_exit() override { ++told; }
    std::atomic<int> told{0};
};

TEST(ZerpStart, EveryEndOfAReturningVmTellsTheExitObserversOnce) {
    struct Case {
        const char* name;
        End end;
        std::int32_t result;
        std::int32_t exit_code;  // 12345: left alone
        const char* log;
    };
    const Case cases[] = {
        {"the guest ends", End::GuestEnds, 0, 5, "info] vmm: Vmm is stopping."},
        {"the event loop fails", End::LoopFails, -EINVAL, 12345, "error] zerp: Error in EventManager loop: "},
        {"a broken invariant on the loop's thread", End::BrokenInvariant, -EINVAL, 12345,
         "error] zerp: The VM failed: a device lost its queue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CapturedLog log(dir.path() / "vmm.log");
        // A file-system device's temporary root, with what the guest wrote in it.
        const fs::path root = dir.path() / "root";
        // The nested directory and file make sure that the remover has to delete a tree.
        fs::create_directories(root / "made-by-the-guest");
        std::ofstream(root / "made-by-the-guest" / "notes") << "guest data";

        // The manager's descriptor is found by listing the epoll instances before and after it is
        // made. std::set keeps both lists sorted, which set_difference requires.
        const auto before = epoll_fds();
        auto manager = event_manager::EventManager::create().value();
        std::vector<int> created;
        std::ranges::set_difference(epoll_fds(), before, std::back_inserter(created));
        // Exactly one new descriptor is needed, since the Ender will overwrite `created.front()`.
        // A wrong number would damage an unrelated epoll instance.
        ASSERT_EQ(created.size(), 1u);

        auto vm = utils::make_locked<Vmm>(utils::EventFd::create().value());
        auto counter = utils::make_locked<CountingObserver>();
        // The remover and the counter are both registered before the run, so the counter tells how
        // often the Vmm notifies and the vanished root shows that the remover was reached.
        vm.lock()->add_exit_observer(utils::make_locked<builder::SharedRootRemover>(root.string()));
        vm.lock()->add_exit_observer(counter);
        ASSERT_TRUE(manager.add_handler(vm));
        // Descriptor and exit code are taken now, because `vm` is moved away before the run. The
        // test keeps `counter` itself, so it can be read afterwards.
        const int vm_exit_fd = vm.lock()->exit_evt().fd();
        auto ender = utils::make_locked<Ender>(c.end, vm_exit_fd, vm.lock()->exit_code(), created.front());
        ASSERT_TRUE(manager.add_handler(ender));

        std::int32_t code = 12345;
        const std::int32_t result =
            run_contained([&] { return run_built_vm(std::move(vm), std::move(manager), &code); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(code, c.exit_code);
        EXPECT_EQ(counter.lock()->told, 1);
        EXPECT_FALSE(fs::exists(root));
        const std::string text = log.text();
        EXPECT_NE(text.find(c.log), std::string::npos) << text;
        const auto stopping = text.find("info] vmm: Vmm is stopping.");
        // Checked before the comparison below, since find and rfind would both give npos and so
        // agree if the line were absent. Equal positions then mean that it was logged exactly
        // once, for each of the three ends.
        EXPECT_NE(stopping, std::string::npos) << text;
        EXPECT_EQ(stopping, text.rfind("info] vmm: Vmm is stopping.")) << text;
    }
}

// A context that reaches the build on any host: no socket device, no file-system device.
int32_t buildable_context() {
    const int32_t ctx = zerp_create_ctx();
    EXPECT_EQ(zerp_disable_implicit_vsock(ctx), 0);
    return ctx;
}

TEST(ZerpStart, FailuresAreLoggedAndAnswerMinus22) {
    TempDir dir;
    const auto disk = dir.path() / "disk.raw";
    { std::ofstream(disk) << std::string(4096, '\0'); }
    const auto image = disk.string();
    const std::string long_entry(3000, 'x');
    struct Case {
        std::string name;
        // Returns void because ASSERT_EQ needs a function that does. A failed ASSERT leaves just
        // this function; the loop still starts the context.
        std::function<void(int32_t)> configure;
        std::string log;
    };
    const std::vector<Case> cases{
        {"a disk image that cannot be opened",
         [&](int32_t ctx) {
             // The first image is good and the second does not exist, so the build has to go
             // through the whole list of disks. Adding the second one still succeeds, as the path
             // is not opened then.
             ASSERT_EQ(zerp_add_disk3(ctx, "rootfs", image.c_str(), 0, true, false, 1), 0);
             ASSERT_EQ(zerp_add_disk3(ctx, "workspace", "/nonexistent/disk.raw", 0, false, false, 1), 0);
         },
         "error] zerp: Error configuring virtio-blk for block\n"},
        {"a missing kernel file",
         [](int32_t ctx) { ASSERT_EQ(zerp_set_kernel(ctx, "/nonexistent/vmlinux", 1, nullptr, nullptr), 0); },
         "Building the microVM failed: ElfOpenKernel("},
        // The root remount's file-system device is built: the build goes on to the kernel.
        {"the root remount's file-system device with a missing kernel file",
         [&](int32_t ctx) {
             ASSERT_EQ(zerp_add_disk3(ctx, "rootfs", image.c_str(), 0, true, false, 1), 0);
             ASSERT_EQ(zerp_set_root_disk_remount(ctx, "/dev/vda", "ext4", "ro"), 0);
             ASSERT_EQ(zerp_set_kernel(ctx, "/nonexistent/vmlinux", 1, nullptr, nullptr), 0);
         },
         "Building the microVM failed: ElfOpenKernel("},
        // The socket device does not end the build either: the kernel does.
        {"an explicit socket device",
         [](int32_t ctx) {
             ASSERT_EQ(zerp_add_vsock(ctx, 0), 0);
             ASSERT_EQ(zerp_set_kernel(ctx, "/nonexistent/vmlinux", 1, nullptr, nullptr), 0);
         },
         "Building the microVM failed: ElfOpenKernel("},
        // The command line: values that the guest kernel would split or cut.
        {"a workdir with a blank", [](int32_t ctx) { ASSERT_EQ(zerp_set_workdir(ctx, "/my work"), 0); },
         "Building the microVM failed: KernelCmdline(the ZERP_WORKDIR value \"/my work\" holds a blank)"},
        {"an exec path with a double quote",
         [](int32_t ctx) { ASSERT_EQ(zerp_set_exec(ctx, "/bin/a\"b", nullptr, nullptr), 0); },
         "KernelCmdline(the ZERP_INIT value \"/bin/a\"b\" holds a double quote)"},
        {"root options with a blank",
         [&](int32_t ctx) {
             ASSERT_EQ(zerp_add_disk3(ctx, "rootfs", image.c_str(), 0, true, false, 1), 0);
             ASSERT_EQ(zerp_set_root_disk_remount(ctx, "/dev/vda", "ext4", "ro noatime"), 0);
         },
         "KernelCmdline(the ZERP_BLOCK_ROOT_OPTIONS value \"ro noatime\" holds a blank)"},
        {"an argument with a double quote",
         [](int32_t ctx) {
             // These arrays end with the lambda, while the start runs after it. That works because
             // zerp_set_exec builds its texts from them before it returns.
             const char* argv[] = {"/bin/sh", "-c", "echo \"hi\"", nullptr};
             const char* envp[] = {nullptr};
             ASSERT_EQ(zerp_set_exec(ctx, "/bin/sh", argv, envp), 0);
         },
         "KernelCmdline(the guest program's argument or environment entry \"echo \"hi\"\" holds a double "
         "quote)"},
        {"an environment entry with a double quote",
         [](int32_t ctx) {
             const char* envp[] = {"A=1", "B=say \"x\"", nullptr};
             ASSERT_EQ(zerp_set_exec(ctx, "/bin/sh", nullptr, envp), 0);
         },
         "entry \"B=say \"x\"\" holds a double quote)"},
        {"an environment longer than the guest kernel's line",
         [&](int32_t ctx) {
             // The entry is 3005 characters long with its name, more than the rest of the command
             // line can hold. The call accepts it; the length is judged during the build.
             const std::string entry = "LONG=" + long_entry;
             const char* envp[] = {entry.c_str(), nullptr};
             ASSERT_EQ(zerp_set_exec(ctx, "/bin/sh", nullptr, envp), 0);
         },
         "Building the microVM failed: KernelCmdline(Command line inserting string would make command line "
         "too "
         "long)"},
    };
    for (const auto& c : cases) {
        // Made anew in each pass on the same path: the file is emptied, so a message from an
        // earlier case cannot satisfy a later one.
        CapturedLog log(dir.path() / "vmm.log");
        const int32_t ctx = buildable_context();
        c.configure(ctx);
        EXPECT_EQ(zerp_start_enter(ctx), -EINVAL) << c.name;
        EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
        // Whatever stage the build failed in, the context was taken by the start and cannot be
        // released again.
        EXPECT_EQ(zerp_release_ctx(ctx), -ENOENT) << c.name;
    }
}

TEST(ZerpStart, ArgumentsWithBlanksStayLegal) {
    TempDir dir;
    CapturedLog log(dir.path() / "vmm.log");
    // A blank inside a quoted entry does not split it: the start gets past the command line, to
    // KVM (absent) or to the console output that cannot be created, before any vCPU runs.
    const int32_t ctx = zerp_create_ctx();
    const char* argv[] = {"/bin/sh", "-c", "echo two words", nullptr};
    const char* envp[] = {"GREETING=hello there", nullptr};
    ASSERT_EQ(zerp_set_exec(ctx, "/bin/sh", argv, envp), 0);
    // The parent directory does not exist, so the console file cannot be created. This keeps the
    // guest from running on a host that does have KVM.
    ASSERT_EQ(zerp_set_console_output(ctx, (dir.path() / "missing" / "console.log").c_str()), 0);
    EXPECT_EQ(zerp_start_enter(ctx), -EINVAL);
    EXPECT_EQ(log.text().find("KernelCmdline"), std::string::npos) << log.text();
    // Without this check the test would also pass if the start had failed before the build, with
    // no command line looked at.
    EXPECT_NE(log.text().find("Building the microVM failed: "), std::string::npos) << log.text();
}

TEST(ZerpStart, WithoutKvmTheBuildReportsTheKvmObject) {
    if (::access("/dev/kvm", F_OK) == 0) GTEST_SKIP() << "this host has /dev/kvm: the start would run the VM";
    TempDir dir;
    CapturedLog log(dir.path() / "vmm.log");
    const int32_t ctx = buildable_context();
    // Here the directory exists, so the console file can be created and is not what fails the
    // build.
    ASSERT_EQ(zerp_set_console_output(ctx, (dir.path() / "console.log").c_str()), 0);
    EXPECT_EQ(zerp_start_enter(ctx), -EINVAL);
    EXPECT_NE(
        log.text().find("Building the microVM failed: Internal(KvmContext(Error creating the Kvm object: "),
        std::string::npos)
        << log.text();
}

TEST(ZerpStart, NamesTheCallingThread) {
    struct Case {
        const char* hostname;
        std::string name;
    };
    // Linux keeps at most 15 characters of a thread name plus the closing zero. "VM:" takes 3,
    // which leaves 12 for the host name. Without HOSTNAME a fixed name is used.
    const std::vector<Case> cases{
        {"sandbox-host-12345", "VM:sandbox-host"},  // 18 characters: the first 12 are kept
        {"box", "VM:box"},
        {nullptr, "libzerp VM"},
    };
    for (const auto& c : cases) {
        ScopedEnv hostname("HOSTNAME", c.hostname);
        const int32_t ctx = zerp_create_ctx();
        // The start fails on this kernel, but the thread already has its name by then and keeps
        // it, so no VM has to run.
        ASSERT_EQ(zerp_set_kernel(ctx, "/nonexistent/vmlinux", 1, nullptr, nullptr), 0);
        std::string name;
        // A thread of its own takes the new name, so the test runner's thread is not renamed.
        // `name` is read after the join, when the thread can no longer write it.
        std::thread vm([&] {
            (void)zerp_start_enter(ctx);
            char buffer[16] = {};
            ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
            name = buffer;
        });
        vm.join();
        EXPECT_EQ(name, c.name);
    }
}

TEST(ZerpStart, KernelCommandLinePieces) {
    const int32_t usual = context_with_disk();
    const char* argv[] = {"/usr/local/bin/tavrok-guest-agent", nullptr};
    // An empty list and not null: otherwise the environment of the test process would be part of
    // the expected texts.
    const char* envp[] = {nullptr};
    ASSERT_EQ(zerp_set_workdir(usual, "/"), 0);
    ASSERT_EQ(zerp_set_exec(usual, argv[0], argv, envp), 0);
    ASSERT_EQ(zerp_set_root_disk_remount(usual, "/dev/vda", "ext4", "ro"), 0);
    // Compared character for character, blanks included. The options end in two blanks and the
    // arguments follow " -- " in their quotes.
    EXPECT_EQ(
        kernel_cmdline_pieces(snapshot(usual)),
        (KernelCmdlinePieces{
            .prolog = "reboot=k panic=-1 panic_print=0 nomodule console=hvc0 rootfstype=virtiofs rw quiet "
                      "no-kvmapf init=/init.zerp",
            .env =
                " ZERP_INIT=/usr/local/bin/tavrok-guest-agent ZERP_WORKDIR=/ ZERP_BLOCK_ROOT_DEVICE=/dev/vda "
                "ZERP_BLOCK_ROOT_FSTYPE=ext4 ZERP_BLOCK_ROOT_OPTIONS=ro  ",
            .epilog = " -- \"/usr/local/bin/tavrok-guest-agent\"",
        }));

    const auto bare = kernel_cmdline_pieces(snapshot(zerp_create_ctx()));
    // Parts without a value drop their name but the separating blanks stay, five here. The
    // arguments likewise shrink to the bare " -- ".
    EXPECT_EQ(bare.env, "     ");
    EXPECT_EQ(bare.epilog, " -- ");

    const int32_t auto_fs = context_with_disk();
    ASSERT_EQ(zerp_set_root_disk_remount(auto_fs, "/dev/vda", "auto", nullptr), 0);
    // Three blanks before the device and two after it, the same five as in the bare text. The type
    // and the options add neither a word nor a blank of their own.
    EXPECT_EQ(kernel_cmdline_pieces(snapshot(auto_fs)).env, "   ZERP_BLOCK_ROOT_DEVICE=/dev/vda  ");
}

}  // namespace
}  // namespace vmm
