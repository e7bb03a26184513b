// The test program's entry. Started with "__libzerp-runner" it plays the runner (the launcher
// starts /proc/self/exe when TAVROK_HOST_BINARY is unset); started with a probe argument it runs
// one launch as a daemon would under circumstances a test cannot make for its own process.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "backend/libzerp/backend.hpp"
#include "support.hpp"

namespace {

using namespace tavrok;
using namespace tavrok::backend::testing_support;

// Replaces this program's file on disk, as a self-update does, then launches a runner from it.
int self_update_probe(const fs::path& dir) {
    const auto self = backend::libzerp::running_executable_path();
    if (!self) return 10;
    const auto replacement = dir / "replacement";
    std::ofstream(replacement) << "#!/bin/false\nnot the program any more\n";
    fs::rename(replacement, *self);
    Loop loop;
    backend::libzerp::LibzerpBackend backend(loop.pool());
    auto launched = loop.run(backend.launch(make_spec(dir, host::IsolationMode::Compat)));
    if (!launched) {
        std::cerr << launched.error().text() << "\n";
        return 11;
    }
    if (!wait_for_file(std::getenv("FAKE_RUNNER_REPORT"))) return 12;
    return loop.run(launched->instance->stop()) ? 0 : 13;
}

// Run under a name that is not the product's: compat mode needs the in-process runner.
int foreign_name_probe(const fs::path& dir) {
    // The way follows the running executable's name, not the program that would be started.
    ::setenv("TAVROK_HOST_BINARY", (dir / "tavrok").c_str(), 1);
    Loop loop;
    backend::libzerp::LibzerpBackend backend(loop.pool());
    auto spec = make_spec(dir, host::IsolationMode::Compat);
    const auto paths = spec.paths;
    auto launched = loop.run(backend.launch(std::move(spec)));
    if (launched) return 20;
    if (launched.error().text() != "backend failure: the in-process libzerp runner is not available")
        return 21;
    if (fs::exists(paths.runner_config_path) || fs::exists(paths.runner_log_path)) return 22;

    bool hook_called = false;
    backend::libzerp::LibzerpBackend with_thread(
        loop.pool(), [&](runtime::BackendLaunchSpec) -> host::Task<host::Result<runtime::BackendLaunch>> {
            hook_called = true;
            co_return std::unexpected(host::backend_failure_error("thread way"));
        });
    auto threaded = loop.run(with_thread.launch(make_spec(dir, host::IsolationMode::Compat)));
    if (threaded || !hook_called) return 23;
    // Secure mode ignores the name.
    ::unsetenv("TAVROK_HOST_BINARY");
    auto secure = make_spec(dir, host::IsolationMode::Secure);
    auto process = loop.run(backend.launch(std::move(secure)));
    if (!process) return 24;
    return loop.run(process->instance->stop()) ? 0 : 25;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "__libzerp-runner") == 0) return fake_runner_main(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "__self-update-probe") == 0) return self_update_probe(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "__foreign-name-probe") == 0) return foreign_name_probe(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
