// The package file: a zip archive written front to back, each member stored
// completely as soon as it is added, so that nothing waits for the close.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "deflate.h"

namespace packager::detail {

class PackageFile {
public:
    // Creates (or truncates) the archive at `path`; throws when it cannot.
    explicit PackageFile(const std::string& path);
    // Closes the archive if still open; its file stays as it is.
    ~PackageFile();
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    // Stores a member whose deflate stream is ready made (level 6).
    void add(const std::string& name, const Deflated& member);
    // Deflates `bytes` and stores them.
    void add_bytes(const std::string& name, std::string_view bytes);
    // Writes the central directory and closes the file; throws on failure.
    void close();
    // Closes the file without reporting failures (for a package that is removed anyway).
    void abandon() noexcept;

private:
    void* zip_ = nullptr;
    std::string path_;
};

}  // namespace packager::detail
