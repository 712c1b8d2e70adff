// Import file type detection, the check an import file gets, and the capped
// readers of JSON documents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ingestor/package.h"
#include "package/jsonstream.h"

namespace ingestor {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string detect_import_type(const std::string& file_path) {
    if (ends_with(file_path, ".zip")) return "complete";
    if (is_config_document(file_path)) return "config_only";
    throw Error("不支持的文件格式: " + file_path);
}

bool is_config_document(const std::string& file_path) { return ends_with(file_path, ".json"); }

vorn::Record validate_import_file(const std::string& path) {
    return is_config_document(path) ? validate_config_document(path) : validate_export_package(path);
}

std::string read_file_capped(const std::string& path, std::uint64_t max_bytes) {
    auto fail = [&](int err) -> std::string {
        throw Error(std::generic_category().message(err) + ": " + path);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        throw Error("file too large: " + path + " (" + std::to_string(st.st_size) + " bytes, at most " +
                    std::to_string(max_bytes) + ")");
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char block[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (got == 0) break;
        if (out.size() + static_cast<size_t>(got) > max_bytes)
            throw Error("file too large: " + path + " (more than " + std::to_string(max_bytes) + " bytes)");
        out.append(block, static_cast<size_t>(got));
    }
    return out;
}

vorn::Value parse_json_document(std::string_view text) { return package::read_json(package::JsonSource::text(text)); }

vorn::Value read_json_file(const std::string& path) { return package::read_json(package::JsonSource::file(path)); }

}  // namespace ingestor
