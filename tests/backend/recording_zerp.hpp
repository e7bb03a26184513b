/*
 * Lets a test check the order and arguments of VMM calls without starting a VM. Each override
 * formats its call and hands it to record(), which appends the text and picks the answer under
 * mutex_; calls() and names() return copies of that list. start_run also waits while held_ is set,
 * so a test calls hold_vm() before the launch, then wait_vm_running(), and release_vm() to let the
 * run finish. The public members have no lock of their own: fill answers before the calls begin
 * and read first_thread_name once they are done.
 */
#pragma once

// A recording double of the VMM API: every call is written down with its arguments as text, and
// any call can be made to answer a chosen code. start_run can be held until the test lets the VM
// "end".

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/libzerp/loader.hpp"

namespace tavrok::backend::testing_support {

class RecordingZerp final : public libzerp::ZerpApi {
public:
    // Answers of calls by name ("zerp_set_vm_config"); unnamed calls answer 0 (create_ctx: 7,
    // get_shutdown_eventfd: -22).
    std::map<std::string, std::int32_t> answers;
    // Name of the thread that made the first call.
    std::string first_thread_name;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        // Cuts at the first parenthesis, so "zerp_set_vm_config(7, 2, 512)" becomes
        // "zerp_set_vm_config".
        for (const auto& call : calls_) out.push_back(call.substr(0, call.find('(')));
        return out;
    }

    // start_run blocks until release_vm() when held.
    void hold_vm() {
        // Must come before start_run checks held_; a run that has already passed its wait is not
        // held any more.
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release_vm() {
        {
            // The lock is dropped before notifying, so the woken thread need not wait for it
            // again.
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Blocks until start_run was entered.
    bool wait_vm_running(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // Returns false on timeout. running_ is never reset, so this also succeeds at once when
        // start_run has already returned.
        return changed_.wait_for(lock, timeout, [this] { return running_; });
    }

    std::int32_t init_log(int fd, std::uint32_t level, std::uint32_t style, std::uint32_t options) override {
        return record(fmt::format("zerp_init_log({}, {}, {}, {})", fd, level, style, options), 0);
    }
    std::int32_t create_ctx() override { return record("zerp_create_ctx()", 7); }
    std::int32_t release_ctx(std::int32_t ctx) override {
        return record(fmt::format("zerp_release_ctx({})", ctx), 0);
    }
    std::int32_t set_vm_config(std::int32_t ctx, std::uint8_t vcpus, std::uint32_t ram) override {
        return record(fmt::format("zerp_set_vm_config({}, {}, {})", ctx, vcpus, ram), 0);
    }
    std::int32_t set_console_output(std::int32_t ctx, const char* path) override {
        return record(fmt::format("zerp_set_console_output({}, {})", ctx, path), 0);
    }
    std::int32_t set_kernel_console(std::int32_t ctx, const char* name) override {
        return record(fmt::format("zerp_set_kernel_console({}, {})", ctx, name), 0);
    }
    std::int32_t disable_implicit_vsock(std::int32_t ctx) override {
        return record(fmt::format("zerp_disable_implicit_vsock({})", ctx), 0);
    }
    std::int32_t set_firmware(std::int32_t ctx, const char* path) override {
        return record(fmt::format("zerp_set_firmware({}, {})", ctx, path), 0);
    }
    std::int32_t set_kernel(std::int32_t ctx, const char* path, std::uint32_t format, const char* initramfs,
                            const char* cmdline) override {
        // Null is allowed for these two and is written as NULL, because fmt throws on a null C
        // string; path must not be null.
        return record(fmt::format("zerp_set_kernel({}, {}, {}, {}, {})", ctx, path, format,
                                  initramfs ? initramfs : "NULL", cmdline ? cmdline : "NULL"),
                      0);
    }
    std::int32_t add_disk3(std::int32_t ctx, const char* id, const char* path, std::uint32_t format,
                           bool read_only, bool direct_io, std::uint32_t sync_mode) override {
        // The answer is looked up per disk: answers["zerp_add_disk3(root)"] affects only the disk
        // with id "root", and a plain "zerp_add_disk3" entry has no effect.
        return record(fmt::format("zerp_add_disk3({}, {}, {}, {}, {}, {}, {})", ctx, id, path, format,
                                  read_only, direct_io, sync_mode),
                      0, fmt::format("zerp_add_disk3({})", id));
    }
    std::int32_t set_root_disk_remount(std::int32_t ctx, const char* device, const char* fstype,
                                       const char* options) override {
        return record(fmt::format("zerp_set_root_disk_remount({}, {}, {}, {})", ctx, device,
                                  fstype ? fstype : "NULL", options ? options : "NULL"),
                      0);
    }
    std::int32_t set_workdir(std::int32_t ctx, const char* path) override {
        return record(fmt::format("zerp_set_workdir({}, {})", ctx, path), 0);
    }
    std::int32_t set_exec(std::int32_t ctx, const char* path, const char* const* argv,
                          const char* const* envp) override {
        return record(fmt::format("zerp_set_exec({}, {}, {}, {})", ctx, path, list(argv), list(envp)), 0);
    }
    std::int32_t add_vsock(std::int32_t ctx, std::uint32_t tsi) override {
        return record(fmt::format("zerp_add_vsock({}, {})", ctx, tsi), 0);
    }
    std::int32_t add_vsock_port2(std::int32_t ctx, std::uint32_t port, const char* path,
                                 bool listen) override {
        return record(fmt::format("zerp_add_vsock_port2({}, {}, {}, {})", ctx, port, path, listen), 0);
    }
    std::int32_t get_shutdown_eventfd(std::int32_t ctx) override {
        return record(fmt::format("zerp_get_shutdown_eventfd({})", ctx), -22);
    }
    std::int32_t start_enter(std::int32_t ctx) override {
        // Answers -22 unless overridden, unlike the other start call, whose default is 0.
        return record(fmt::format("zerp_start_enter({})", ctx), -22);
    }
    std::int32_t start_run(std::int32_t ctx, std::int32_t* exit_code) override {
        // Recorded before the lock is taken, since record() locks the same non-recursive mutex and
        // would deadlock otherwise.
        const std::int32_t answer = record(fmt::format("zerp_start_run({})", ctx), 0);
        std::unique_lock lock(mutex_);
        running_ = true;
        changed_.notify_all();
        // A run given an error code through answers still counts as running and still waits here;
        // the code is returned only after release.
        changed_.wait(lock, [this] { return !held_; });
        if (exit_code != nullptr) *exit_code = 0;
        return answer;
    }

private:
    // Joins a null-terminated array: "a", "b" gives "[a, b]" and an array with no entries gives
    // "[]". Without the closing null the loop would read past the end.
    static std::string list(const char* const* entries) {
        if (entries == nullptr) return "NULL";
        std::string out = "[";
        for (std::size_t i = 0; entries[i] != nullptr; ++i) out += (i ? ", " : "") + std::string(entries[i]);
        return out + "]";
    }

    std::int32_t record(std::string call, std::int32_t fallback, std::string key = {}) {
        // The key is taken from the text before call is moved into the list below.
        if (key.empty()) key = call.substr(0, call.find('('));
        std::lock_guard lock(mutex_);
        if (calls_.empty()) {
            // Linux limits thread names to 16 bytes including the terminator, so a name always
            // fits. The empty list marks the first call, and later calls leave the name alone.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            first_thread_name = name;
        }
        calls_.push_back(std::move(call));
        auto it = answers.find(key);
        return it == answers.end() ? fallback : it->second;
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    bool held_ = false;
    bool running_ = false;
};

}  // namespace tavrok::backend::testing_support
