// Helpers of the importer tests: archives written member by member, NumPy
// scripts, captured log lines.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "vorn/linesink.h"

namespace ingesttest {

struct Member {
    std::string name;
    std::string bytes;
    bool stored = false;  // otherwise deflated
};

// Writes a zip archive with exactly these members (libzip).
void write_zip(const std::string& path, const std::vector<Member>& members);
std::string zip_bytes(const std::vector<Member>& members);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Runs Debian's python3 (which has NumPy) on a script of the tests folder;
// fails the test when it cannot.
void run_python(const std::string& script, const std::string& args);

// Every file below a folder, as paths relative to it.
std::vector<std::string> files_below(const std::string& folder);

// Collects every log line while alive.
class Lines {
public:
    Lines()
        : sink_([this](std::string_view line) {
              std::lock_guard<std::mutex> lock(mutex_);
              lines_.emplace_back(line);
          }) {}
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    vorn::ScopedLineSink sink_;
};

}  // namespace ingesttest
