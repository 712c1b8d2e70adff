// Fuzz target: the zip member walk: directory, name checks, reads, the
// integrity test and extraction into a temporary folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ingestor/zipreader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    ingestor::ZipLimits limits;
    // Caps of 16 MiB per member and 64 MiB in total bound the memory of each run.
    limits.max_member_bytes = 16 << 20;
    limits.max_total_bytes = 64 << 20;
    try {
        const ingestor::ZipReader zip =
            ingestor::ZipReader::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size), limits);
        // Integrity-test errors are swallowed so the member walk still runs.
        try {
            (void)zip.first_damaged_member();
        } catch (const ingestor::Error&) {
        }
        ingestor::TempFolder folder("vorn_fuzz_");
        for (const ingestor::ZipMember& m : zip.members()) {
            try {
                // Any accepted name must give a nonempty relative path with no "." or ".." part;
                // anything else traps.
                const std::filesystem::path relative = ingestor::checked_member_path(m.name);
                if (relative.is_absolute() || relative.empty()) __builtin_trap();
                for (const auto& part : relative)
                    if (part == ".." || part == ".") __builtin_trap();
                const std::filesystem::path written = zip.extract(m.index, folder.path());
                // Whatever was written lies inside the folder.
                const auto rel = std::filesystem::relative(std::filesystem::weakly_canonical(written),
                                                           std::filesystem::canonical(folder.path()));
                if (rel.empty() || *rel.begin() == "..") __builtin_trap();
            } catch (const ingestor::Error&) {
            }
            // Each member gets its own try blocks, so a bad member does not stop the walk; reads
            // are capped at 1 MiB.
            try {
                (void)zip.read(m.index, 1 << 20);
            } catch (const ingestor::Error&) {
            }
        }
    } catch (const ingestor::Error&) {
    }
    return 0;
}
