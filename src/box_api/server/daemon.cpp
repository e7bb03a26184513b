#include "box_api/server/daemon.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "auth/credentials.hpp"
#include "backend/libzerp/backend.hpp"
#include "base/fd.hpp"
#include "base/file.hpp"
#include "box_api/server/leftovers.hpp"
#include "box_api/server/server.hpp"
#include "boxes/capacity.hpp"
#include "boxes/helpers.hpp"
#include "boxes/service.hpp"
#include "bundle/extract.hpp"
#include "host/log_event.hpp"
#include "host/records/credentials.hpp"
#include "host/uuid.hpp"
#include "host_hardening/preflight.hpp"
#include "runtime/registry.hpp"
#include "runtime/runtime_service.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::box_api::server {

namespace fs = std::filesystem;
using boost::system::error_code;

namespace {

// Threads of the blocking pool that runs every file operation of the daemon.
constexpr std::size_t kBlockingThreads = 16;
// Threads for the credential stores' file work, one per store.
constexpr std::size_t kCredentialThreads = 2;

std::string_view isolation_mode_label(host::IsolationMode mode) {
    return mode == host::IsolationMode::Secure ? "Secure" : "Compat";
}

// "127.0.0.1:7000" or "[::1]:7000".
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The process id in decimal and a line feed, replacing any earlier content.
Result<void> write_pid_file(const fs::path& pid_file) {
    if (pid_file.has_parent_path()) {
        const auto error = base::create_private_directories(pid_file.parent_path());
        if (error)
            return host::io_failure("creating daemon pid directory",
                                    host::IoError::from_errno(error.value()));
    }
    base::Fd fd(::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0)
        return host::io_failure("writing daemon pid file", host::IoError::last_os_error());
    const std::string content = fmt::format("{}\n", ::getpid());
    if (int failure = base::write_all(fd.get(), content); failure != 0)
        return host::io_failure("writing daemon pid file", host::IoError::from_errno(failure));
    return {};
}

Result<asio::ip::tcp::acceptor> bind_listener(asio::any_io_executor executor,
                                              const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::tcp::acceptor listener(executor);
    error_code error;
    listener.open(endpoint.protocol(), error);
    if (!error) listener.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) listener.bind(endpoint, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return host::io_failure("binding box api websocket listener", host::IoError::from_error_code(error));
    return listener;
}

// Raises the soft limit on open descriptors to the hard limit, so that many connections and BOXes
// fit; returns the limit now in force. Failure: Io "raising the open file limit".
Result<std::uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(
            host::io_error_with_context("raising the open file limit", host::IoError::last_os_error()));
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        // A hard limit above what the kernel allows (unlimited) cannot be taken; the soft one stays.
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// The three phases after the configuration: runtime, BOX service, credentials.
struct Services {
    std::shared_ptr<boxes::BoxService> box_service;
    std::shared_ptr<auth::AdminRegistryStore> admin_store;
    std::shared_ptr<auth::BoxCredentialStore> box_store;
};

Task<Result<std::shared_ptr<runtime::SandboxRuntime>>> build_runtime(std::shared_ptr<asio::thread_pool> pool,
                                                                     config::DaemonConfig& config) {
    auto& blocking = *pool;
    // Runner processes, or in compat mode under a foreign program name, runner threads.
    auto backend = std::make_shared<backend::libzerp::LibzerpBackend>(
        blocking, backend::libzerp::in_process_launch(blocking));
    const fs::path bundle_dir = config.state_dir / config::kEmbeddedBundleDirName / config.bundle_id;

    // The checks run before anything is written: a configuration that would be refused must not
    // first leave a few hundred MiB of extracted images behind. The image paths are the ones the
    // extraction will produce.
    {
        auto prospective = config;
        prospective.guest.kernel_image = bundle_dir / bundle::kKernelAssetName;
        prospective.guest.rootfs_image = bundle_dir / bundle::kRootFileSystemAssetName;
        CO_TRY_VOID(config::validate_daemon_config(prospective));
    }

    // What an earlier daemon, killed half-way, left behind goes first: the extraction below may
    // need the space, and nothing may use a BOX folder that has no record.
    auto reclaim = [state_dir = config.state_dir, bundle_dir, cgroup_parent = config.cgroup_parent] {
        return reclaim_leftovers(state_dir, bundle_dir, cgroup_parent);
    };
    if (auto reclaimed = co_await base::run_blocking(blocking, std::move(reclaim)); !reclaimed) {
        host::log_event("daemon",
                        fmt::format("could not reclaim leftovers error={}", reclaimed.error().reason));
    }

    CO_TRY(auto kernel, co_await bundle::resolve_guest_asset(blocking, bundle_dir, config.guest.kernel_image,
                                                             bundle::AssetSlot::Kernel));
    config.guest.kernel_image = kernel;
    config.guest.kernel_format = bundle::detect_kernel_format(kernel, config.guest.kernel_format);
    CO_TRY(auto rootfs, co_await bundle::resolve_guest_asset(blocking, bundle_dir, config.guest.rootfs_image,
                                                             bundle::AssetSlot::RootFileSystem));
    config.guest.rootfs_image = rootfs;
    config.guest.firmware.reset();  // the program carries no firmware
    CO_TRY_VOID(config::validate_daemon_config(config));

    CO_TRY(auto warnings, co_await host_hardening::check_host_hardening(blocking, config));
    for (const auto& warning : warnings) {
        (void)base::write_all(STDERR_FILENO, host_hardening::hardening_warning_line(warning));
    }

    workspace::WorkspaceStore store(config.state_dir, config.workspace_mib);
    CO_TRY_VOID(co_await workspace::ensure_state_dirs(blocking, store));
    auto registry = runtime::RuntimeRegistry::create();
    co_return runtime::SandboxRuntime::create(config, store, std::move(backend), std::move(registry),
                                              blocking);
}

Task<Result<std::shared_ptr<boxes::BoxService>>> build_box_service(
    std::shared_ptr<asio::thread_pool> pool, const config::DaemonConfig& config,
    std::shared_ptr<runtime::SandboxRuntime> runtime) {
    auto executor = co_await asio::this_coro::executor;
    workspace::WorkspaceStore store(config.state_dir, config.workspace_mib);
    // The CPU count is read from the cgroup files at most once a second, not on every request.
    auto probe = std::make_shared<boxes::RecentHostProbe>(std::make_shared<boxes::SystemHostProbe>(),
                                                          std::chrono::seconds(1));
    boxes::LimitInputs inputs{
        config.box_defaults, config.state_dir, config.workspace_mib, config.isolation_mode, store, probe};
    // Records left "running" by an earlier daemon become "failed": their sandboxes are gone.
    auto recover = [inputs] { return boxes::recover_box_registry(inputs); };
    CO_TRY_VOID(co_await host::run_blocking(*pool, "recovering BOX registry", std::move(recover)));
    CO_TRY_VOID(co_await workspace::ensure_state_dirs(*pool, store));
    boxes::BoxServiceConfig service_config{config.box_defaults, config.state_dir, store, config.workspace_mib,
                                           config.isolation_mode};
    co_return std::make_shared<boxes::BoxService>(executor, *pool, std::move(service_config),
                                                  std::move(runtime), std::move(probe));
}

Task<Result<void>> register_bootstrap_admin(auth::AdminRegistryStore& store,
                                            config::BootstrapAdminEnv bootstrap) {
    if (!bootstrap.uuid || !bootstrap.token) co_return Result<void>{};
    auto admin_uuid = host::Uuid::parse(*bootstrap.uuid);
    if (!admin_uuid) {
        co_return std::unexpected(host::invalid_configuration_error(
            fmt::format("invalid bootstrap admin uuid: {}", admin_uuid.error())));
    }
    co_return co_await store.add_bootstrap_admin(*admin_uuid, std::move(*bootstrap.token));
}

using ServeDone = asio::experimental::concurrent_channel<void(error_code, std::exception_ptr, Result<void>)>;

}  // namespace

Task<Result<void>> run_daemon(const config::ResolvedPaths& paths, fs::path executable,
                              config::BootstrapAdminEnv bootstrap) {
    (void)executable;  // the launcher finds the running executable itself
    const config::ResolvedPaths resolved = paths;
    auto executor = co_await asio::this_coro::executor;
    // Whatever umask the daemon was started with, nothing that it or its runners create is open to
    // other users: the state holds the credential registries, the disks and the guests' sockets.
    ::umask(077);

    CO_TRY(auto config, config::daemon_config_from_env(resolved.state_dir, resolved.endpoint));
    host::log_event("daemon",
                    fmt::format("starting endpoint={} isolation_mode={} state_dir={}",
                                socket_address_text(config.endpoint),
                                isolation_mode_label(config.isolation_mode), config.state_dir.string()));

    CO_TRY(const std::uint64_t open_files, raise_open_file_limit());

    auto pool = std::make_shared<asio::thread_pool>(kBlockingThreads);
    CO_TRY(auto runtime, co_await build_runtime(pool, config));
    CO_TRY(auto box_service, co_await build_box_service(pool, config, std::move(runtime)));

    auto credential_pool = std::make_shared<asio::thread_pool>(kCredentialThreads);
    auto admin_store =
        std::make_shared<auth::AdminRegistryStore>(config.state_dir, executor, *credential_pool);
    auto box_store = std::make_shared<auth::BoxCredentialStore>(config.state_dir, executor, *credential_pool);
    CO_TRY_VOID(co_await register_bootstrap_admin(*admin_store, std::move(bootstrap)));

    auto write_pid = [pid_file = resolved.pid_file] { return write_pid_file(pid_file); };
    CO_TRY_VOID(co_await host::run_blocking(*pool, "writing daemon pid file", std::move(write_pid)));

    auto shutdown = ShutdownSignal::create();
    CO_TRY(auto listener, bind_listener(executor, config.endpoint));
    error_code address_error;
    auto local = listener.local_endpoint(address_error);
    if (address_error) {
        co_return host::io_failure("reading box api listener address",
                                   host::IoError::from_error_code(address_error));
    }
    const std::string local_text = socket_address_text(local);

    // The first token digest starts the crypto library, some millions of instructions: paid here,
    // once, rather than by the first login on a connection loop that other clients share.
    (void)host::hash_token({});

    CO_TRY(auto connection_loops, start_connection_loops(std::thread::hardware_concurrency()));
    CO_TRY(auto login_loop, start_connection_loops(1));
    std::optional<BoxApiServer> server(BoxApiServer{
        pool, "ws://" + local_text, std::move(box_service), std::move(admin_store), std::move(box_store),
        shutdown, credential_pool, std::move(connection_loops), executor, login_loop.front()});
    auto done = std::make_shared<ServeDone>(executor, 1);
    // The accept loop runs on a strand: its wait for a connection and its wait for the signal
    // cancel each other, and that must never happen from two threads at once.
    asio::co_spawn(asio::make_strand(executor),
                   serve_box_api(std::move(listener), *server, max_connections_for(open_files)),
                   [done](std::exception_ptr failure, Result<void> result) {
                       done->try_send(error_code{}, std::move(failure), std::move(result));
                   });

    const std::string_view mode = isolation_mode_label(config.isolation_mode);
    host::log_event("daemon", fmt::format("listening endpoint=ws://{} isolation_mode={}", local_text, mode));
    std::fputs(fmt::format("tavrok daemon listening on ws://{} ({} isolation)\n", local_text, mode).c_str(),
               stdout);
    std::fflush(stdout);

    auto [channel_error, failure, served] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    Result<void> outcome = std::move(served);
    if (channel_error || failure) {
        std::string reason =
            channel_error ? channel_error.message() : std::string("task ended by an exception");
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& exception) {
                reason = exception.what();
            } catch (...) {
                reason = "unknown exception";
            }
        }
        outcome = std::unexpected(
            host::backend_failure_error(fmt::format("box api server task join error: {}", reason)));
    }
    if (outcome) {
        host::log_event("daemon", "shutdown complete");
    } else {
        host::log_event("daemon", fmt::format("shutdown with error: {}", outcome.error().text()));
    }
    server.reset();  // lets go of this task's side of the shutdown signal and the services

    (void)config::remove_pid_file(resolved);
    co_return outcome;
}

}  // namespace tavrok::box_api::server
