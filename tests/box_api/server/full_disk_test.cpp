// The daemon on a state directory whose file system is full: reads, logins and removal still
// work, and every file it leaves decodes. The state directory is a small tmpfs, which needs root.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "auth/credentials.hpp"
#include "boxes/store.hpp"
#include "harness.hpp"

namespace tavrok::box_api::server {
namespace {

using namespace testing_support;
namespace response = protocol::box_response;
using host::Uuid;

// A tmpfs mounted on a directory for as long as the object lives.
class SmallTmpfs {
public:
    SmallTmpfs(const fs::path& where, std::string_view size) : where_(where) {
        fs::create_directories(where);
        const auto options = fmt::format("size={},mode=0700", size);
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            refusal_ = std::strerror(errno);
        }
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }

private:
    fs::path where_;
    bool mounted_ = false;
    std::string refusal_;
};

// Writes `path` until the file system refuses another byte: big blocks first, then single bytes.
void fill_to_the_last_byte(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (std::size_t block : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
        const std::vector<char> bytes(block, 'x');
        for (;;) {
            const auto written = ::write(fd, bytes.data(), bytes.size());
            if (written > 0) continue;
            ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
            break;
        }
    }
    ::close(fd);
}

std::uint64_t fs_size_max(const host::BoxRecord& record) { return record.settings->fs_size_mib.max; }

host::BoxRecord find_box(const std::vector<host::BoxRecord>& boxes, const Uuid& box_id) {
    for (const auto& record : boxes)
        if (record.box_id == box_id) return record;
    throw std::runtime_error("BOX not listed");
}

TEST(FullDiskTest, ReadsLoginsAndRemovalWorkAndEveryFileStillDecodes) {
    TempDir temp;
    const auto state_dir = temp.path() / "s";
    SmallTmpfs tmpfs(state_dir, "48m");
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the state directory: " << tmpfs.refusal();

    AdminIdentity admin;
    DaemonOptions options;
    options.state_dir = state_dir;
    options.bootstrap_uuid = admin.uuid.hyphenated();
    options.bootstrap_token = admin.token;
    options.environment = {{"TAVROK_WORKSPACE_MIB", "64"}};
    DaemonProcess daemon(std::move(options), temp.path());
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();

    Client setup(daemon.port());
    ASSERT_TRUE(std::holds_alternative<protocol::server_message::Authenticated>(
        setup.login_admin(admin.uuid, admin.token)));
    auto kept = expect_variant<response::Box>(setup.ok(request_json("new_box", "n1"))).record;
    auto removed = expect_variant<response::Box>(setup.ok(request_json("new_box", "n2"))).record;
    auto running = expect_variant<response::Box>(setup.ok(request_json("new_box", "n3"))).record;
    ASSERT_EQ(expect_variant<response::Box>(setup.ok(box_request_json("start_box", "s", running.box_id)))
                  .record.status,
              host::BoxStatus::Running);
    const auto box_token = expect_variant<response::BoxCredentials>(
                               setup.ok(box_request_json("box_issue_credentials", "c", kept.box_id)))
                               .bundle.box_token;
    const auto max_with_room = fs_size_max(kept);

    fill_to_the_last_byte(state_dir / "filler");

    // Logins save their time stamp, which no longer fits; they succeed all the same.
    Client admin_client(daemon.port());
    ASSERT_TRUE(std::holds_alternative<protocol::server_message::Authenticated>(
        admin_client.login_admin(admin.uuid, admin.token)))
        << daemon.stderr_text();
    Client box_client(daemon.port());
    ASSERT_TRUE(std::holds_alternative<protocol::server_message::Authenticated>(
        box_client.login_box(kept.box_id, box_token)))
        << daemon.stderr_text();

    // Reads answer with the limits of the full disk although the refreshed record cannot be saved.
    auto listed = expect_variant<response::BoxList>(admin_client.ok(request_json("list_boxes", "l"))).boxes;
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_LT(fs_size_max(find_box(listed, kept.box_id)), max_with_room);
    auto got =
        expect_variant<response::Box>(box_client.ok(box_request_json("get_box", "g", kept.box_id))).record;
    EXPECT_LT(fs_size_max(got), max_with_room);

    // Removal frees space, so it must work on a full disk, for a running BOX too.
    for (const auto& box_id : {removed.box_id, running.box_id}) {
        SCOPED_TRACE(box_id.hyphenated());
        EXPECT_EQ(
            expect_variant<response::BoxRemoved>(admin_client.ok(box_request_json("remove_box", "r", box_id)))
                .box_id,
            box_id);
        EXPECT_FALSE(fs::exists(state_dir / "workspaces" / box_id.hyphenated()));
    }
    listed = expect_variant<response::BoxList>(admin_client.ok(request_json("list_boxes", "l2"))).boxes;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].box_id, kept.box_id);

    const auto log = daemon.stderr_text();
    EXPECT_NE(log.find("saving refreshed BOX record failed"), std::string::npos) << log;
    EXPECT_NE(log.find("saving admin login time failed"), std::string::npos) << log;
    EXPECT_NE(log.find("saving BOX login time failed"), std::string::npos) << log;
    EXPECT_NE(log.find("marking BOX removing failed"), std::string::npos) << log;

    // With room again, the next read saves what the full disk kept it from saving.
    fs::remove(state_dir / "filler");
    got = expect_variant<response::Box>(box_client.ok(box_request_json("get_box", "g2", kept.box_id))).record;
    auto stored = boxes::load_box_record(boxes::box_record_path(state_dir, kept.box_id));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->settings, got.settings);

    // Every file of the registries decodes, and no temporary file was left behind.
    EXPECT_TRUE(auth::load_admin_registry(auth::admin_registry_path(state_dir)));
    EXPECT_TRUE(auth::load_box_credentials(auth::box_credentials_path(state_dir)));
    auto records = boxes::list_box_records(state_dir);
    ASSERT_TRUE(records) << records.error().text();
    EXPECT_EQ(records->size(), 1u);
    for (const auto& entry : fs::recursive_directory_iterator(state_dir)) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace tavrok::box_api::server
