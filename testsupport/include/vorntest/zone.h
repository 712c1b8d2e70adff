// The process's local time zone, set for a test while a scope lives.
// Header-only: unit tests that link nothing else of the test support use it.
#pragma once
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vorntest {

// Sets TZ (a zone name, or a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3",
// which needs no zone files) and restores the previous setting on exit.
class ZoneScope {
public:
    explicit ZoneScope(const std::string& tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    ~ZoneScope() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace vorntest
