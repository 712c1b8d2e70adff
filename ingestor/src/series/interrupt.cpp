// Interruption of a running import and the registry of its temporary
// directories, for a stand-alone program that is asked to stop.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "ingestor/series.h"
#include "series/tempdirs.h"

namespace ingestor {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt flag is set from a signal handler");

struct Registry {
    std::mutex mutex;
    std::set<std::string> dirs;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void interrupt_import() noexcept { g_interrupted.store(true); }

bool import_interrupted() noexcept { return g_interrupted.load(); }

void remove_import_temp_dirs() noexcept {
    try {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& dir : r.dirs) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        r.dirs.clear();
    } catch (...) {
    }
}

namespace series {

void register_temp_dir(const std::string& path) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.dirs.insert(path);
}

void unregister_temp_dir(const std::string& path) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.dirs.erase(path);
}

}  // namespace series

}  // namespace ingestor
