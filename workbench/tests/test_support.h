// Shared bits of the workbench tests: capturing the running log, sessions held
// open on a database, and a backend's presence on the server.
#pragma once
#include <QStringList>

#include <mutex>
#include <string>

#include "vorn/linesink.h"
#include "vorntest/server.h"

namespace wbtest {

// Collects every log line written while it lives.
class LogCapture {
public:
    LogCapture()
        : guard_([this](std::string_view line) {
              std::lock_guard<std::mutex> lock(mutex_);
              lines_ << QString::fromUtf8(line.data(), int(line.size()));
          }) {}
    QStringList lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const QString& text) const {
        for (const QString& line : lines())
            if (line.contains(text)) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
    vorn::ScopedLineSink guard_;
};

using vorntest::database_exists;

inline bool backend_alive(int pid) {
    auto admin = vorntest::connect("postgres");
    return vorntest::scalar(admin.get(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) ==
           "1";
}

}  // namespace wbtest
