/*
 * Checks which program the backend starts as its runner, mostly from copies of this test binary,
 * whose name and file can differ from the original's. run_copy starts such a copy as a child
 * process, the probe functions in main.cpp do the launch there and answer with an exit code, and
 * the tests read that code and the arguments noted in report.txt.
 */
#include <gtest/gtest.h>

#include "backend/libzerp/backend.hpp"
#include "backend/libzerp/instance.hpp"
#include "host/process.hpp"
#include "support.hpp"

namespace tavrok::backend::libzerp {
namespace {

using namespace testing_support;

// Runs a copy of this test program named `name` with a probe argument; the environment lacks
// TAVROK_HOST_BINARY so that the runner is started from the running image.
host::ProcessOutput run_copy(const fs::path& dir, const std::string& name, const std::string& probe) {
    const auto copy = dir / name;
    // The self-update probe renames a script over its own executable, so it must run from a
    // throwaway copy and not from the test program itself.
    fs::copy_file(*running_executable_path(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    host::ProcessSpec spec;
    spec.program = copy.string();
    spec.args = {probe, dir.string()};
    std::vector<std::string> environment;
    for (auto entry : runner_environment()) {
        // Inherited FAKE_RUNNER_ entries go too, leaving the two added below as the only ones the
        // child sees.
        if (!entry.starts_with("TAVROK_HOST_BINARY=") && !entry.starts_with("FAKE_RUNNER_"))
            environment.push_back(entry);
    }
    environment.push_back("FAKE_RUNNER_REPORT=" + (dir / "report.txt").string());
    environment.push_back("FAKE_RUNNER_AFTER=exit");
    spec.environment = environment;
    spec.stdout_stream = host::Stdio::capture();
    spec.stderr_stream = host::Stdio::capture();
    auto output = host::run_process(spec);
    EXPECT_TRUE(output);
    return output ? *output : host::ProcessOutput{};
}

TEST(RunnerProgram, StartsFromTheRunningImageEvenAfterItsFileWasReplaced) {
    TempDir dir;
    const auto output = run_copy(dir.path(), "tavrok-update-probe", "__self-update-probe");
    // A code from 10 to 13 tells which step of the probe failed, such as 12 when no report
    // appeared.
    EXPECT_EQ(output.status.exit_code, 0) << output.stderr_text;
    const auto fields = parse_report(dir.path() / "report.txt");
    ASSERT_FALSE(values(fields, "arg").empty());
    // The kernel's link still leads to the running image after the rename, while the path on disk
    // now holds the script.
    EXPECT_EQ(values(fields, "arg").at(0), "/proc/self/exe");
    EXPECT_EQ(values(fields, "arg").at(1), "__libzerp-runner");
}

TEST(RunnerProgram, ForeignNameInCompatModeTakesTheThreadWayBeforeTouchingFiles) {
    TempDir dir;
    const auto output = run_copy(dir.path(), "foreign-probe", "__foreign-name-probe");
    EXPECT_EQ(output.status.exit_code, 0) << output.stderr_text;
}

TEST(RunnerProgram, WithoutTheVariableTheRunnerIsThisProgram) {
    TempDir dir;
    Loop loop;
    ScopedEnv unset("TAVROK_HOST_BINARY", std::nullopt);
    ScopedEnv report("FAKE_RUNNER_REPORT", (dir.path() / "report.txt").string());
    ScopedEnv after("FAKE_RUNNER_AFTER", "exit");
    LibzerpBackend backend(loop.pool());
    auto launched = loop.run(backend.launch(make_spec(dir.path(), host::IsolationMode::Compat)));
    ASSERT_TRUE(launched) << launched.error().text();
    // Waits before stop(), which could otherwise end the runner before it has written its report.
    ASSERT_TRUE(wait_for_file(dir.path() / "report.txt"));
    ASSERT_TRUE(loop.run(launched->instance->stop()));
    EXPECT_EQ(values(parse_report(dir.path() / "report.txt"), "arg").at(0), "/proc/self/exe");
}

}  // namespace
}  // namespace tavrok::backend::libzerp
