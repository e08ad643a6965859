#pragma once
// Sets an environment variable (or unsets it, for nullptr) for the scope of
// a test, and unsets it afterwards.

#include <cstdlib>
#include <string>

namespace quarry::testing {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() { ::unsetenv(name_.c_str()); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
};

// QUARRY_RAW_COPY, the PostgreSQL source's choice of reading plane.
class RawCopyEnv : public ScopedEnv {
public:
    explicit RawCopyEnv(const char* value) : ScopedEnv("QUARRY_RAW_COPY", value) {}
};

}  // namespace quarry::testing
