// The one zip reader of the importer. A package (and every NPZ inside it) is
// hostile until checked: the reader caps the member count, each member's size
// and the total uncompressed size, counts the bytes it really inflates against
// those caps, writes members only as regular files inside a folder it was
// given, and refuses every member name that would leave that folder.
//
// Everything that reads a package or an array file goes through this reader.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingestor/error.h"

namespace ingestor {

// Raised for every failure of the zip layer; what() carries the zip library's
// or the reader's own text.
class ZipError : public Error {
public:
    using Error::Error;
};

// Caps applied to every archive. The defaults never refuse a package that the
// export or NumPy writes: deflate cannot exceed about 1,032:1, and a one-tag
// chunk's tag_id.npy already reaches about 1,021:1, so the ratio cap only
// catches other methods and nested tricks; the real bounds are the sizes.
struct ZipLimits {
    std::uint64_t max_members = 100'000;
    std::uint64_t max_member_bytes = std::uint64_t{16} << 30;   // 16 GiB
    std::uint64_t max_total_bytes = std::uint64_t{256} << 30;   // 256 GiB
    // Compression ratio cap, applied to members larger than ratio_floor_bytes.
    double max_ratio = 1100.0;
    std::uint64_t ratio_floor_bytes = std::uint64_t{1} << 20;
};

// Caps of reading a JSON document (configuration or metadata). A document is
// read as a stream of tokens, never whole into memory; the configuration
// document's table rows are built one at a time. What the caps bound:
// Bytes of the whole document.
constexpr std::uint64_t kMaxJsonBytes = std::uint64_t{512} << 20;  // 512 MiB
// The text of one string (between its quotes), key or number: the parser
// collects a whole string before it hands it on, so this cap is kept by the
// input itself. White space between tokens is not collected and counts only
// towards kMaxJsonBytes. Names and descriptions are far shorter.
constexpr std::uint64_t kMaxJsonStringBytes = std::uint64_t{8} << 20;  // 8 MiB
// Containers open at once.
constexpr std::uint64_t kMaxJsonDepth = 256;
// One row of a table's "data": values (every scalar, array and object counts
// one) and bytes of its strings and keys. A tags row has about 15 values.
constexpr std::uint64_t kMaxJsonRowValues = 10'000;
constexpr std::uint64_t kMaxJsonRowBytes = std::uint64_t{16} << 20;  // 16 MiB
// Everything of a document outside the rows (the metadata document whole):
// the exporter writes a few hundred values there.
constexpr std::uint64_t kMaxJsonOtherValues = 100'000;
constexpr std::uint64_t kMaxJsonOtherBytes = std::uint64_t{16} << 20;  // 16 MiB

// One member as the central directory describes it.
struct ZipMember {
    std::uint64_t index = 0;
    // Decoded as UTF-8 when the language-encoding flag is set, as code page
    // 437 otherwise; exactly as stored otherwise (no cleaning).
    std::string name;
    std::uint64_t size = 0;             // uncompressed
    std::uint64_t compressed_size = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;           // 0 stored, 8 deflate, ...
    bool encrypted = false;
    bool is_directory = false;          // name ends in "/"
    bool is_symlink = false;            // Unix mode in the external attributes
};

// A private temporary folder (mode 0700) that removes itself and everything
// in it when the owner goes.
class TempFolder {
public:
    // Created under the system's temporary directory (TMPDIR honoured).
    explicit TempFolder(std::string_view prefix = "vorn_import_");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The relative path a member name may be written to, or a ZipError naming the
// member: refuses empty names and components, "." and "..", a leading "/",
// backslashes, drive letters and any ":", and control characters.
std::filesystem::path checked_member_path(std::string_view name);

class ZipReader {
public:
    // Opens a file (read-only). Throws ZipError with the zip library's text
    // when it is no zip archive, or when a cap is exceeded by the directory.
    explicit ZipReader(const std::string& path, const ZipLimits& limits = {});
    // Opens an archive held in memory from its first byte. The bytes stay the
    // caller's and must outlive the reader.
    static ZipReader from_bytes(std::string_view bytes, const ZipLimits& limits = {});

    ~ZipReader();
    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;

    // Every member in central directory order.
    const std::vector<ZipMember>& members() const;
    // The first member of exactly this name.
    std::optional<std::uint64_t> find(std::string_view name) const;

    // Streams a member's inflated bytes to `sink` in blocks; checks the CRC-32
    // and that the member yields exactly its declared size. Throws ZipError.
    void stream(std::uint64_t index, const std::function<void(const char*, size_t)>& sink) const;
    // The whole member in memory; refused before reading when its declared
    // size exceeds max_bytes.
    std::string read(std::uint64_t index, std::uint64_t max_bytes) const;
    // The first min(max_bytes, declared size) bytes of a member; nothing after
    // them is inflated (so the CRC-32 is not checked). Throws ZipError, also
    // when the member yields fewer bytes than that.
    std::string head(std::uint64_t index, size_t max_bytes) const;

    // A member's inflated bytes pulled in blocks, with stream()'s checks
    // (CRC-32, exactly the declared size). Throws ZipError. Reads from the
    // reader it came from, which must outlive it.
    class MemberReader {
    public:
        ~MemberReader();
        MemberReader(MemberReader&&) noexcept;
        MemberReader& operator=(MemberReader&&) = delete;
        // Up to n bytes into buf; 0 at the member's end.
        size_t read(char* buf, size_t n);

        struct State;  // the reader's own

    private:
        friend class ZipReader;
        explicit MemberReader(std::unique_ptr<State> state);
        std::unique_ptr<State> state_;
    };
    MemberReader open(std::uint64_t index) const;

    // Integrity test: reads every member once. Returns the name of the first
    // member whose local header is damaged or whose data fails its CRC-32;
    // nothing when all pass. Other read failures (undecodable data, encrypted
    // member, unsupported method) are thrown.
    std::optional<std::string> first_damaged_member() const;

    // Writes one member as a regular file under `folder` (directories made as
    // needed, mode 0700) and returns its path. Refuses unsafe names, symbolic
    // links, directory entries and a path that already exists.
    std::filesystem::path extract(std::uint64_t index, const std::filesystem::path& folder) const;

private:
    struct Impl;
    explicit ZipReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ingestor
