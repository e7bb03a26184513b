#pragma once

// Test helper: sets and unsets environment variables for one test and restores every variable it
// touched when it goes out of scope.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tavrok::config::testing {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // Sets the variable, or unsets it for nullopt.
    void set(const std::string& name, std::optional<std::string> value) {
        remember(name);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    void unset(const std::string& name) { set(name, std::nullopt); }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tavrok::config::testing
