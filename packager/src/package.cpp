/*
 * Writes the package zip with minizip, one member at a time, from deflate streams made elsewhere.
 * add opens a member in raw mode and copies the stream in. It then closes the member with the
 * uncompressed size and CRC taken from the Deflated record. zip_ is null once close or abandon has
 * run, so both return at once when called again, and add throws.
 */
#include "package.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "packager/packager.h"

namespace packager::detail {

namespace {

// Bit 11 of the general purpose flags: the member name is UTF-8.
constexpr uLong kUtf8Names = 1u << 11;
constexpr int kLevel = 6;
// "Version made by": zip 2.0 (deflate), no particular file system.
constexpr uLong kMadeBy = 20;

std::string failure(const std::string& what, const std::string& path, int rc) {
    std::string text = what + " " + path;
    // errno is cleared before each minizip call, so only an errno set by that call is reported.
    // Otherwise the return code is shown in parentheses.
    if (rc == ZIP_ERRNO && errno != 0) text += ": " + std::string(std::strerror(errno));
    else text += " (" + std::to_string(rc) + ")";
    return text;
}

zip_fileinfo info_now() {
    zip_fileinfo info{};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
    // The year is stored in full, since tm_year counts from 1900, while the month stays zero-based
    // as in struct tm.
    info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
    return info;
}

}  // namespace

PackageFile::PackageFile(const std::string& path) : path_(path) {
    errno = 0;
    zip_ = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip_) throw Error(failure("无法创建ZIP文件:", path, ZIP_ERRNO));
}

PackageFile::~PackageFile() { abandon(); }

void PackageFile::add(const std::string& name, const Deflated& member) {
    if (!zip_) throw Error("ZIP文件已关闭: " + path_);
    const zip_fileinfo info = info_now();
    // ZIP64 fields only for a member that needs them; an offset beyond 4 GiB
    // gets its record in the central directory whatever this says.
    const int zip64 = (member.size >= 0xFFFFFFFFu || member.comp_size >= 0xFFFFFFFFu) ? 1 : 0;
    errno = 0;
    // The 1 after the level selects raw mode, so the written bytes are taken as finished deflate
    // data and are not compressed again.
    int rc = zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, kLevel,
                                     1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeBy, kUtf8Names, zip64);
    if (rc != ZIP_OK) throw Error(failure("写入ZIP成员失败: " + name + " ->", path_, rc));
    const char* p = member.data.data();
    std::uint64_t left = member.data.size();
    while (rc == ZIP_OK && left > 0) {
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(left, 1u << 30));
        rc = zipWriteInFileInZip(zip_, p, n);
        p += n;
        left -= n;
    }
    // Closing the member can overwrite errno, so after a write failure the write's errno is
    // restored and its error is reported instead of the close result.
    const int saved = errno;
    const int closed = zipCloseFileInZipRaw64(zip_, member.size, member.crc);
    if (rc == ZIP_OK) rc = closed;
    else errno = saved;
    if (rc != ZIP_OK) throw Error(failure("写入ZIP成员失败: " + name + " ->", path_, rc));
}

void PackageFile::add_bytes(const std::string& name, std::string_view bytes) { add(name, deflate_memory({bytes})); }

void PackageFile::close() {
    if (!zip_) return;
    errno = 0;
    const int rc = zipClose(zip_, nullptr);
    // Cleared before the check, so the destructor does not close the handle a second time after a
    // failed close.
    zip_ = nullptr;
    if (rc != ZIP_OK) throw Error(failure("写入ZIP文件失败:", path_, rc));
}

void PackageFile::abandon() noexcept {
    if (!zip_) return;
    zipClose(zip_, nullptr);
    zip_ = nullptr;
}

}  // namespace packager::detail
