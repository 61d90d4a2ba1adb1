// Sets or unsets environment variables for one test and puts the old values back afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class scoped_env {
public:
    scoped_env() = default;
    // One variable for the scope; a null value unsets it.
    scoped_env(const std::string & name, const char * value) {
        set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    scoped_env(const scoped_env &)             = delete;
    scoped_env & operator=(const scoped_env &) = delete;
    ~scoped_env() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first, it->second);
        }
    }
    // nullopt unsets the variable.
    scoped_env & set(const std::string & name, std::optional<std::string> value) {
        const char * old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
        return *this;
    }

private:
    static void apply(const std::string & name, const std::optional<std::string> & value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support
