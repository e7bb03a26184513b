/*
 * Tests the commands that list, upload and download files between a local tree and a remote box. A
 * scripted peer answers listings and reads from tables the test fills in and logs the requests it
 * gets, so tests can check the order of calls as well as the resulting files. Local files are real
 * and live under a temporary root that the fixture creates before each of its tests and removes
 * afterwards. Further tests cover the helpers for joining paths, finding UTF-8 faults, choosing
 * the local target, writing files and recognising the listing error that means the remote path is
 * a file.
 */
#include "tavrok/transfer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/files.hpp"
#include "support/run_task.hpp"

namespace tavrok::cli {
namespace {

namespace fs = std::filesystem;
using tavrok::test_support::read_file;
using tavrok::test_support::write_file;
namespace asio = host::asio;
using host::FileKind;
using host::FileNode;
using host::HostError;
using host::ReadFileResult;
using host::Result;
using host::Task;
using host::Uuid;

using tavrok::test_support::run_task;

using tavrok::test_support::bytes_of;

// A scripted peer: records every request in order, keeps what an upload writes, and answers
// listings and reads from its tables.
class ScriptedRemote final : public RemoteFiles {
public:
    // One line of text for each request, such as "mkdir /workspace/dst recursive=true", in the
    // order received.
    std::vector<std::string> calls;
    std::map<std::string, std::string> written;
    // Unset gives an empty listing. Otherwise the same nodes or the same error answer every path,
    // so the path asked for is checked through `calls`.
    std::optional<Result<std::vector<FileNode>>> listing;
    // Keyed by the exact path of the request: another spelling of the same path, such as one with
    // a doubled slash, is answered with not found.
    std::map<std::string, ReadFileResult> files;
    // Recorded by fs_list alone; the other requests ignore the box they are given.
    Uuid seen_box;

    Task<Result<std::vector<FileNode>>> fs_list(const Uuid& box_id, const std::string& path) override {
        seen_box = box_id;
        calls.push_back("list " + path);
        // value_or copies here, so one listing can serve several requests.
        co_return listing.value_or(std::vector<FileNode>{});
    }
    Task<Result<ReadFileResult>> fs_read(const Uuid&, const std::string& path, std::uint64_t limit) override {
        // The limit is part of the log line, so a changed read limit fails the tests that compare
        // calls.
        calls.push_back(fmt::format("read {} {}", path, limit));
        auto found = files.find(path);
        if (found == files.end()) co_return std::unexpected(host::not_found_error("no file " + path));
        co_return found->second;
    }
    Task<Result<void>> fs_write(const Uuid&, const std::string& path, const std::vector<std::uint8_t>& data,
                                bool create_parents) override {
        calls.push_back(fmt::format("write {} parents={}", path, create_parents));
        // A second write to the same path replaces the first here, while `calls` keeps both.
        written[path] = std::string(data.begin(), data.end());
        co_return Result<void>{};
    }
    Task<Result<void>> fs_mkdir(const Uuid&, const std::string& path, bool recursive) override {
        // Directories leave a trace in `calls` alone; `written` holds nothing but files.
        calls.push_back(fmt::format("mkdir {} recursive={}", path, recursive));
        co_return Result<void>{};
    }
};

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test processes running at the same time, and the counter
        // separates the tests within one process.
        root_ = fs::temp_directory_path() / fmt::format("transfer-test-{}-{}", ::getpid(), counter_++);
        // Clears what an earlier process with the same id may have left behind, so that a test
        // starts from an empty root.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs one command to its end against the scripted peer and gives back its exit status or its
    // error.
    Result<std::int32_t> transfer(FsCommand command) {
        return run_task(transfer_files(remote_, pool_, box_, command));
    }

    // Static because the framework builds a new fixture object for each test; an ordinary member
    // would start at 0 every time.
    static inline int counter_ = 0;
    fs::path root_;
    ScriptedRemote remote_;
    asio::thread_pool pool_{2};
    Uuid box_ = Uuid::new_v4();
};

// `truncated` is the peer's word that the data was cut at the read limit, not that the file is
// short.
ReadFileResult file_result(std::string_view path, std::string_view data, bool truncated = false) {
    return ReadFileResult{std::string(path), bytes_of(data), truncated};
}

// Tests vary only the path and the kind; the other fields get fixed fillers.
FileNode node(std::string path, FileKind kind) {
    return FileNode{std::move(path), kind, 0, std::nullopt, std::nullopt};
}

TEST_F(TransferTest, LsListsTheGivenPathAndPrintsNothingElse) {
    remote_.listing = std::vector<FileNode>{node("a.txt", FileKind::File)};
    ::testing::internal::CaptureStdout();
    auto status = transfer(fs_command::Ls{"/workspace"});
    // The capture is ended before the first ASSERT, because a failing ASSERT returns from the test
    // and would leave standard output captured.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(remote_.calls, std::vector<std::string>{"list /workspace"});
    EXPECT_EQ(remote_.seen_box, box_);
    EXPECT_NE(printed.find("a.txt"), std::string::npos);
}

TEST_F(TransferTest, LsPassesTheListingErrorUnchanged) {
    remote_.listing = std::unexpected(host::not_found_error("box missing"));
    auto status = transfer(fs_command::Ls{"/workspace/x"});
    ASSERT_FALSE(status);
    // "not found: " comes from the kind of the error. The command adds no context of its own in
    // front of it.
    EXPECT_EQ(status.error().text(), "not found: box missing");
}

TEST_F(TransferTest, UploadOfOneFileWritesItWithParentsAndPrintsNothing) {
    write_file(root_ / "notes.txt", "hello\n");
    struct Case {
        std::string local;
        std::string remote;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"notes.txt", "/workspace/deep/missing/notes.txt", "hello\n"},
        {"empty.bin", "/workspace/empty.bin", ""},
    };
    // A file of zero bytes still has to cause one write, or it would not exist on the remote side.
    std::ofstream(root_ / "empty.bin");
    for (const auto& c : cases) {
        // The peer is shared by the cases, so the log is emptied to compare the calls of this case
        // alone.
        remote_.calls.clear();
        ::testing::internal::CaptureStdout();
        auto status = transfer(fs_command::Upload{(root_ / c.local).string(), c.remote});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(*status, 0);
        // A single file needs no mkdir request, because the write itself asks the peer to create
        // the parents.
        EXPECT_EQ(remote_.calls, std::vector<std::string>{"write " + c.remote + " parents=true"});
        EXPECT_EQ(remote_.written[c.remote], c.content);
    }
}

TEST_F(TransferTest, UploadOfAnEmptyDirectoryOnlyCreatesIt) {
    fs::create_directories(root_ / "empty");
    auto status = transfer(fs_command::Upload{(root_ / "empty").string(), "/workspace/empty"});
    ASSERT_TRUE(status) << status.error().text();
    // There is no file whose write could bring the directory into being, so this one mkdir has to
    // do it.
    EXPECT_EQ(remote_.calls, std::vector<std::string>{"mkdir /workspace/empty recursive=true"});
}

// Each remote directory is created before anything inside it, and a subdirectory is finished
// before the next entry of its parent: the calls under one directory form one unbroken run.
TEST_F(TransferTest, UploadOfATreeCreatesEachDirectoryFirstAndFinishesSubdirectoriesInTurn) {
    // Files, a hidden file and a subdirectory share one level, and an empty directory sits deeper
    // down. The order in which a local directory is read is not fixed, so the checks below test
    // the shape of the call list and not one exact sequence.
    write_file(root_ / "src/a.txt", "A");
    write_file(root_ / "src/.hidden", "H");
    write_file(root_ / "src/sub/b.txt", "B");
    write_file(root_ / "src/sub/deeper/c.txt", "C");
    write_file(root_ / "src/z.txt", "Z");
    fs::create_directories(root_ / "src/sub/empty");

    auto status = transfer(fs_command::Upload{(root_ / "src").string(), "/workspace/dst"});
    ASSERT_TRUE(status) << status.error().text();

    const std::map<std::string, std::string> expected_files = {
        {"/workspace/dst/a.txt", "A"},     {"/workspace/dst/.hidden", "H"},
        {"/workspace/dst/sub/b.txt", "B"}, {"/workspace/dst/sub/deeper/c.txt", "C"},
        {"/workspace/dst/z.txt", "Z"},
    };
    EXPECT_EQ(remote_.written, expected_files);
    // The target itself comes first, as the entries below it depend on it.
    ASSERT_EQ(remote_.calls.front(), "mkdir /workspace/dst recursive=true");

    // Cuts the second word out of a logged call: "mkdir /workspace/dst recursive=true" gives
    // "/workspace/dst". This works as long as the paths hold no spaces, which is true of the tree
    // above.
    auto target_of = [](const std::string& call) {
        const auto start = call.find(' ') + 1;
        return call.substr(start, call.find(' ', start) - start);
    };
    const std::vector<std::string> directories = {"/workspace/dst", "/workspace/dst/sub",
                                                  "/workspace/dst/sub/deeper", "/workspace/dst/sub/empty"};
    for (const auto& dir : directories) {
        const auto made =
            std::find(remote_.calls.begin(), remote_.calls.end(), "mkdir " + dir + " recursive=true");
        ASSERT_NE(made, remote_.calls.end()) << dir;
        std::vector<std::size_t> inside;
        for (std::size_t i = 0; i < remote_.calls.size(); ++i) {
            // The added slash leaves out the directory itself and any sibling that merely begins
            // with the same letters.
            if (target_of(remote_.calls[i]).starts_with(dir + "/")) inside.push_back(i);
        }
        // The entries below a directory must fill the positions right after its mkdir, without a
        // gap. "/workspace/dst/sub" has four calls below it (b.txt, deeper, deeper/c.txt and
        // empty), so if it is made at position 3 they must be at 4, 5, 6 and 7.
        const auto made_at = static_cast<std::size_t>(made - remote_.calls.begin());
        for (std::size_t k = 0; k < inside.size(); ++k) {
            EXPECT_GT(inside[k], made_at) << remote_.calls[inside[k]] << " before its directory";
            EXPECT_EQ(inside[k], made_at + 1 + k) << "entries of " << dir << " are interrupted";
        }
    }
    // Writes ask for parents even though the directory was made before them, the same as in the
    // upload of a single file.
    for (const auto& call : remote_.calls) {
        if (call.starts_with("write")) {
            EXPECT_TRUE(call.ends_with("parents=true")) << call;
        }
    }
}

TEST_F(TransferTest, UploadFollowsTheGivenLinkButStopsAtALinkToADirectoryInside) {
    write_file(root_ / "real/f.txt", "F");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    auto status = transfer(fs_command::Upload{(root_ / "link").string(), "/workspace/r"});
    ASSERT_TRUE(status) << status.error().text();
    // The link named on the command line is followed, and its contents land directly below the
    // remote target, with neither "link" nor "real" in the path.
    EXPECT_EQ(remote_.written, (std::map<std::string, std::string>{{"/workspace/r/f.txt", "F"}}));

    // A link to a file inside the tree is uploaded as that file's bytes.
    remote_.written.clear();
    write_file(root_ / "tree/plain.txt", "P");
    // The link points outside the uploaded tree, and what arrives is the content of its target
    // under the link's own name.
    fs::create_symlink(root_ / "real/f.txt", root_ / "tree/to-file");
    status = transfer(fs_command::Upload{(root_ / "tree").string(), "/workspace/t"});
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(remote_.written["/workspace/t/to-file"], "F");

    // Added only after the successful upload, so the same tree serves both checks. A link to a
    // directory met inside the tree is read as if it were a file, which fails with EISDIR, 21 on
    // Linux.
    fs::create_directory_symlink(root_ / "real", root_ / "tree/to-dir");
    status = transfer(fs_command::Upload{(root_ / "tree").string(), "/workspace/t"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "reading local upload file: Is a directory (os error 21)");
}

TEST_F(TransferTest, UploadFailuresNameTheirStep) {
    write_file(root_ / "tree/ok.txt", "x");
    // Opening a FIFO for reading normally blocks until a writer appears, so it has to be refused
    // by its type, before any attempt to read it.
    ASSERT_EQ(::mkfifo((root_ / "tree/pipe").c_str(), 0600), 0);
    // Both this directory and the file below lose all permission bits. The directory gets its own
    // back at the end, because remove_all must be able to open it in TearDown.
    fs::create_directories(root_ / "locked");
    write_file(root_ / "unreadable.txt", "secret");
    const bool is_root = ::geteuid() == 0;
    ::chmod((root_ / "locked").c_str(), 0);
    ::chmod((root_ / "unreadable.txt").c_str(), 0);

    struct Case {
        std::string local;
        std::string error;
        // True where the failure comes from permission bits. Root is not held to them and would
        // get no error, so these cases are skipped for root.
        bool needs_permissions;
    };
    // The beginning of each message tells the step that failed: looking up the path, reading a
    // file or reading a directory. For "tree" the message names the pipe found inside it and not
    // the path that was given.
    const std::vector<Case> cases = {
        {"missing", "reading local upload path metadata: No such file or directory (os error 2)", false},
        {"unreadable.txt", "reading local upload file: Permission denied (os error 13)", true},
        {"locked", "reading local upload directory: Permission denied (os error 13)", true},
        {"tree",
         fmt::format("invalid configuration: refusing to upload {}: not a regular file, directory or link to "
                     "a regular file",
                     (root_ / "tree/pipe").string()),
         false},
    };
    for (const auto& c : cases) {
        if (c.needs_permissions && is_root) continue;
        auto status = transfer(fs_command::Upload{(root_ / c.local).string(), "/workspace/u"});
        ASSERT_FALSE(status) << c.local;
        EXPECT_EQ(status.error().text(), c.error);
    }
    ::chmod((root_ / "locked").c_str(), 0700);
}

TEST(RemoteChildPath, JoinsWithOneSlashAndReplacesBadBytes) {
    struct Case {
        std::string dir;
        std::string name;
        std::string expected;
    };
    // An empty directory gives the bare name without a leading slash, while "/" keeps its single
    // one. The byte ff is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD; a valid
    // two-byte character passes unchanged.
    const std::vector<Case> cases = {
        {"/workspace/dst", "a.txt", "/workspace/dst/a.txt"},
        {"/workspace/dst/", "a.txt", "/workspace/dst/a.txt"},
        {"", "a.txt", "a.txt"},
        {"/", ".env", "/.env"},
        {"/workspace",
         "bad\xff"
         "name",
         "/workspace/bad\xEF\xBF\xBDname"},
        {"/workspace", "caf\xc3\xa9", "/workspace/caf\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote_child_path(c.dir, fs::path(c.name)), c.expected) << c.dir << c.name;
}

TEST(FirstUtf8Fault, FindsTheFirstInvalidSequenceAndItsLength) {
    struct Case {
        std::string input;
        // The offset of the fault and the number of bytes it spans. A missing length means the
        // text ended too early and more bytes might still have completed the sequence; a missing
        // fault means the text is valid.
        std::optional<Utf8Fault> fault;
    };
    // In "a\xe2\x82z" the bytes e2 82 are a good start that the z breaks off, hence offset 1 and
    // length 2. For the surrogate, ed may be followed only by 80 to 9f, so a0 already fails and
    // the fault covers ed alone.
    const std::vector<Case> cases = {
        {"plain caf\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt},
        {"a\xffz", Utf8Fault{1, 1}},
        {"a\xe2\x82z", Utf8Fault{1, 2}},             // a cut three-byte sequence inside the text
        {"a\xf0\x9f\x98z", Utf8Fault{1, 3}},         // a cut four-byte sequence
        {"ab\xe2\x82", Utf8Fault{2, std::nullopt}},  // the text ends inside a sequence
        {"\xc0\x80", Utf8Fault{0, 1}},               // overlong forms are refused at the lead byte
        {"\xed\xa0\x80", Utf8Fault{0, 1}},           // an encoded surrogate
        {"\x80", Utf8Fault{0, 1}},                   // a stray continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(first_utf8_fault(c.input), c.fault) << c.input;
}

TEST_F(TransferTest, DownloadOfADirectoryWritesEveryListedEntryBelowTheTarget) {
    // The last file comes without entries for "late" and "late/parent", so the download has to
    // create those parents by itself.
    remote_.listing = std::vector<FileNode>{
        node("dist", FileKind::Directory), node("dist/app.js", FileKind::File),
        node("dist/empty", FileKind::Directory), node("late/parent/x.txt", FileKind::File)};
    remote_.files["/workspace/dist/app.js"] = file_result("dist/app.js", "console.log(1)");
    remote_.files["/workspace/late/parent/x.txt"] = file_result("late/parent/x.txt", "");
    ::testing::internal::CaptureStdout();
    auto status = transfer(fs_command::Download{"/workspace/dist", (root_ / "out").string()});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, 0);
    // A single listing covers the whole tree. Listed paths count from /workspace and not from the
    // directory asked for, so "dist/app.js" is read as /workspace/dist/app.js and written to
    // out/dist/app.js. The limit is 16 * 1024 * 1024 bytes.
    EXPECT_EQ(remote_.calls,
              (std::vector<std::string>{"list /workspace/dist", "read /workspace/dist/app.js 16777216",
                                        "read /workspace/late/parent/x.txt 16777216"}));
    EXPECT_EQ(read_file(root_ / "out/dist/app.js"), "console.log(1)");
    EXPECT_TRUE(fs::is_directory(root_ / "out/dist/empty"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "out/late/parent/x.txt"));
}

TEST_F(TransferTest, DownloadOfAnEmptyDirectoryCreatesTheLocalDirectory) {
    remote_.listing = std::vector<FileNode>{};
    auto status = transfer(fs_command::Download{"/workspace/nothing", (root_ / "a/b/out").string()});
    ASSERT_TRUE(status) << status.error().text();
    // No file is written that could bring the directory along, so the target is created for its
    // own sake, together with its missing parents.
    EXPECT_TRUE(fs::is_directory(root_ / "a/b/out"));
}

TEST_F(TransferTest, DownloadStopsAtASymlinkOrAnEscapingEntryKeepingWhatCameBefore) {
    struct Case {
        FileNode bad;
        std::string error_prefix;
    };
    // Besides the symlink, these are paths that would leave the target: one starting with "..",
    // one that climbs out from inside ("dist/../../escape.txt" ends one level above the target),
    // an absolute one, and a directory.
    const std::vector<Case> cases = {
        {node("dist/link", FileKind::Symlink),
         "invalid configuration: downloading symlinks is not supported yet: dist/link"},
        {node("../escape.txt", FileKind::File),
         "invalid configuration: refusing workspace entry ../escape.txt"},
        {node("dist/../../escape.txt", FileKind::File),
         "invalid configuration: refusing workspace entry dist/../../escape.txt"},
        {node("/etc/escape.txt", FileKind::File),
         "invalid configuration: refusing workspace entry /etc/escape.txt"},
        {node("../escape-dir", FileKind::Directory),
         "invalid configuration: refusing workspace entry ../escape-dir"},
    };
    for (const auto& c : cases) {
        // The target sits one level below "out", so an entry such as "../escape.txt" would land in
        // root_/out, where the checks below look for it.
        const fs::path out = root_ / "out" / "inner";
        fs::remove_all(root_ / "out");
        remote_.calls.clear();
        remote_.listing = std::vector<FileNode>{node("first.txt", FileKind::File), c.bad,
                                                node("after.txt", FileKind::File)};
        remote_.files["/workspace/first.txt"] = file_result("first.txt", "1");
        remote_.files["/workspace/after.txt"] = file_result("after.txt", "2");
        // Content is on offer for the refused path too, so a missing local file shows that the
        // entry was refused and not that its read failed.
        remote_.files["/workspace/" + c.bad.path] = file_result(c.bad.path, "evil");
        auto status = transfer(fs_command::Download{"/workspace", out.string()});
        ASSERT_FALSE(status) << c.bad.path;
        EXPECT_TRUE(status.error().text().starts_with(c.error_prefix)) << status.error().text();
        EXPECT_EQ(read_file(out / "first.txt"), "1");
        EXPECT_FALSE(fs::exists(out / "after.txt"));
        EXPECT_FALSE(fs::exists(root_ / "out/escape.txt"));
        EXPECT_FALSE(fs::exists(root_ / "out/escape-dir"));
        EXPECT_FALSE(fs::exists("/etc/escape.txt"));
        // The one read is that of first.txt: the refused entry is not even requested, and nothing
        // after it is.
        EXPECT_EQ(std::count_if(remote_.calls.begin(), remote_.calls.end(),
                                [](const std::string& call) { return call.starts_with("read"); }),
                  1);
    }
}

TEST_F(TransferTest, DownloadOfASingleFileWhenTheListingSaysNotADirectory) {
    fs::create_directories(root_ / "out");
    struct Case {
        std::string remote;
        std::string local;
        std::string written;
    };
    // An existing local directory receives the file under its remote name. A local path that does
    // not exist is taken as the file's own name, with parents created. A remote path ending in a
    // slash has no last name, so "downloaded-file" is used.
    const std::vector<Case> cases = {
        {"notes/a.txt", "out", "out/a.txt"},
        {"/workspace/notes/a.txt", "new/parents/copy.txt", "new/parents/copy.txt"},
        {"/workspace/notes/", "out", "out/downloaded-file"},
    };
    for (const auto& c : cases) {
        remote_.calls.clear();
        // The failed listing is the sign that the remote path is a file. The command then reads
        // that same path just as it was given, so "notes/a.txt" gets no /workspace in front.
        remote_.listing = std::unexpected(host::backend_failure_error(
            "guest error: reading workspace directory " + c.remote + ": Not a directory (os error 20)"));
        remote_.files[c.remote] = file_result(c.remote, "payload");
        auto status = transfer(fs_command::Download{c.remote, (root_ / c.local).string()});
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(remote_.calls,
                  (std::vector<std::string>{"list " + c.remote, "read " + c.remote + " 16777216"}));
        EXPECT_EQ(read_file(root_ / c.written), "payload") << c.remote;
    }
}

TEST_F(TransferTest, DownloadPassesOtherListingErrorsWithoutReading) {
    remote_.listing = std::unexpected(host::not_found_error("BOX 1 does not exist"));
    auto status = transfer(fs_command::Download{"/workspace/x", (root_ / "out").string()});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "not found: BOX 1 does not exist");
    EXPECT_EQ(remote_.calls, std::vector<std::string>{"list /workspace/x"});
    // The local side stays untouched when the listing fails, so the target must not be created
    // before the listing has succeeded.
    EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST_F(TransferTest, DownloadRefusesAFileCutAtTheReadLimit) {
    // A protocol error with nothing but the system's error number also counts as "not a
    // directory", so the command goes on to read the path as a file.
    remote_.listing = std::unexpected(host::protocol_error("reading workspace directory big: os error 20"));
    remote_.files["/workspace/big"] = file_result("/workspace/big", "partial", true);
    auto status = transfer(fs_command::Download{"/workspace/big", (root_ / "big").string()});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(),
              "invalid configuration: remote file /workspace/big is larger than the download limit of "
              "16777216 bytes");
    // The cut data is dropped rather than saved, so no partial file can be mistaken for the whole
    // one.
    EXPECT_FALSE(fs::exists(root_ / "big"));

    // The same cut file, now reached through a directory listing: "big" is read as /workspace/big,
    // and the limit holds on this way too.
    remote_.listing = std::vector<FileNode>{node("big", FileKind::File)};
    status = transfer(fs_command::Download{"/workspace", (root_ / "dir").string()});
    ASSERT_FALSE(status);
    EXPECT_FALSE(fs::exists(root_ / "dir/big"));
}

TEST_F(TransferTest, DownloadTargetPathFollowsTheLocalSide) {
    fs::create_directories(root_ / "dir");
    fs::create_directory_symlink(root_ / "dir", root_ / "dirlink");
    struct Case {
        std::string remote;
        std::string local;
        std::string expected;
    };
    // A link to a directory counts as a directory. Remote paths without a usable last name, among
    // them "/", "." and "notes/..", fall back to "downloaded-file". "absent/" is returned as
    // given: the trailing slash alone does not make it a directory.
    const std::vector<Case> cases = {
        {"notes/a.txt", "dir", "dir/a.txt"},        {"notes/a.txt", "dirlink", "dirlink/a.txt"},
        {"notes/", "dir", "dir/downloaded-file"},   {"", "dir", "dir/downloaded-file"},
        {"/", "dir", "dir/downloaded-file"},        {".", "dir", "dir/downloaded-file"},
        {"notes/..", "dir", "dir/downloaded-file"}, {"notes/a.txt", "absent", "absent"},
        {"notes/a.txt", "absent/", "absent/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_target_path(c.remote, root_ / c.local), root_ / c.expected)
            << c.remote << " " << c.local;
    }
}

TEST_F(TransferTest, WriteLocalFileCreatesParentsTruncatesAndUsesTheUmask) {
    // Fixes the mask so that the mode checked below is known: a file created with 0666 under mask
    // 022 ends up as 0644.
    const mode_t old_mask = ::umask(022);
    auto written = write_local_file(root_ / "a/b/c.txt", bytes_of("long content"));
    ASSERT_TRUE(written) << written.error().text();
    // Writes fewer bytes over the existing 12. Without truncation the file would read
    // "shortcontent", as only the first five bytes would be replaced.
    written = write_local_file(root_ / "a/b/c.txt", bytes_of("short"));
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(read_file(root_ / "a/b/c.txt"), "short");
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "a/b/c.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    write_file(root_ / "file", "x");
    struct Case {
        fs::path path;
        std::string error;
    };
    // Creating the parent fails in the first case because "file" is a regular file. In the second
    // the parent exists but the target itself is a directory, so opening it for writing fails.
    const std::vector<Case> cases = {
        {root_ / "file/below/x", "creating local download parent directory: Not a directory (os error 20)"},
        {root_ / "a", "writing local downloaded file: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto failed = write_local_file(c.path, bytes_of("y"));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), c.error);
    }
}

TEST(IsNotADirectoryError, RecognisesTheGuestWordingAndTheOsCode) {
    struct Case {
        HostError error;
        bool expected;
    };
    // A backend or protocol error counts when its text holds "reading workspace directory"
    // together with either "Not a directory" or "os error 20". The same text in a not found or
    // conflict error does not count, nor does the system wording without the phrase about the
    // directory. A local I/O error is judged by its code, ENOTDIR.
    const std::vector<Case> cases = {
        {host::backend_failure_error("reading workspace directory /w/a: Not a directory (os error 20)"),
         true},
        {host::backend_failure_error("reading workspace directory /w/a: os error 20"), true},
        {host::protocol_error("reading workspace directory x: Not a directory"), true},
        {host::io_error_with_context("listing", host::IoError::from_errno(ENOTDIR)), true},
        {host::io_error_with_context("listing", host::IoError::from_errno(ENOENT)), false},
        {host::backend_failure_error("Not a directory (os error 20)"), false},
        {host::backend_failure_error("reading workspace directory x: No such file or directory"), false},
        {host::not_found_error("reading workspace directory x: Not a directory"), false},
        {host::conflict_error("reading workspace directory x: os error 20"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_not_a_directory_error(c.error), c.expected) << c.error.text();
}

}  // namespace
}  // namespace tavrok::cli
