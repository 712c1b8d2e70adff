// The hardened zip reader over libzip.
#include "ingestor/zipreader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace ingestor {

namespace fs = std::filesystem;

namespace {

// Buffer size for try_stream: 65536 bytes per pull. A member of 200000 bytes is read as three full
// blocks, then one of 3392 bytes, then a final zip_fread that returns 0 and ends the loop.
constexpr size_t kReadBlock = 1 << 16;

// Falls back to a fixed text when libzip gives no message, so every thrown ZipError carries some
// text.
std::string error_text(zip_error_t* ze) {
    const char* s = zip_error_strerror(ze);
    return s ? s : "zip error";
}

// Turns a bare libzip error code, as zip_open reports it through its int out-parameter, into a
// message. It builds a temporary zip_error_t and releases it once the text has been copied into
// the returned string.
std::string code_text(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = error_text(&ze);
    zip_error_fini(&ze);
    return text;
}

// Message for an errno value. Used for the mkdir, open, write, close and mkdtemp failures below.
std::string errno_text(int err) { return std::generic_category().message(err); }

// An open member; closed on every path.
struct MemberFile {
    zip_file_t* zf = nullptr;
    ~MemberFile() {
        if (zf) zip_fclose(zf);
    }
};

// A file descriptor closed on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Classifies a failed read: CRC mismatches and inconsistent local headers
// mark the member as damaged; every other failure is thrown as it is.
struct ReadFailure {
    // Either a libzip code taken with zip_error_code_zip, or ZIP_ER_INCONS set by pull when the
    // data does not match the declared size.
    int code = 0;
    std::string text;
    // Because pull reports size mismatches as ZIP_ER_INCONS, a member that is longer or shorter
    // than declared also counts as damaged here.
    bool damaged() const { return code == ZIP_ER_CRC || code == ZIP_ER_INCONS; }
};

}  // namespace

// Owns the archive handle, the limits and the member table that load_directory fills once. Every
// ZipReader method goes through it. zip_discard closes the archive without writing anything back.
struct ZipReader::Impl {
    zip_t* za = nullptr;
    ZipLimits limits;
    std::vector<ZipMember> members;
    // Mutable because extract is const. It sums the declared sizes of members already extracted by
    // this reader and is checked against max_total_bytes before each extraction.
    mutable std::uint64_t extracted_bytes = 0;

    ~Impl() {
        if (za) zip_discard(za);
    }

    // Refuses the whole archive before any data is inflated when the entry count, one member's
    // size or ratio, or the running total breaks a limit. The first violation throws. The
    // constructors then fail too, so no reader with a partial table is ever handed out.
    void load_directory() {
        const zip_int64_t n = zip_get_num_entries(za, 0);
        if (n < 0) throw ZipError(error_text(zip_get_error(za)));
        // Checked before reserve, so a directory that claims a huge number of entries never causes
        // a large allocation.
        if (static_cast<std::uint64_t>(n) > limits.max_members)
            throw ZipError("too many members: " + std::to_string(n) + " (at most " +
                           std::to_string(limits.max_members) + ")");
        members.reserve(static_cast<size_t>(n));
        std::uint64_t total = 0;
        for (zip_int64_t i = 0; i < n; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT, &st) != 0)
                throw ZipError(error_text(zip_get_error(za)));
            ZipMember m;
            m.index = static_cast<std::uint64_t>(i);
            // A member without a name gets an empty string. checked_member_path refuses empty
            // names, so such a member can be listed but never extracted.
            m.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
            m.size = st.size;
            m.compressed_size = st.comp_size;
            m.crc = st.crc;
            m.method = st.comp_method;
            m.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
            // Directory entries are recognised only by a trailing slash.
            m.is_directory = !m.name.empty() && m.name.back() == '/';
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            // Only entries whose host system is Unix are checked for links. The upper 16 bits of
            // the external attributes hold st_mode: attributes 0xA1FF0000 give mode 0120777, which
            // S_ISLNK accepts.
            if (zip_file_get_external_attributes(za, m.index, 0, &opsys, &attributes) == 0 &&
                opsys == ZIP_OPSYS_UNIX) {
                const mode_t mode = static_cast<mode_t>(attributes >> 16);
                m.is_symlink = S_ISLNK(mode);
            }
            check_caps(m);
            // Uses declared sizes. pull later refuses data past a member's declared size, so this
            // total also bounds what streaming can inflate.
            total += m.size;
            if (total > limits.max_total_bytes)
                throw ZipError("archive too large when inflated: more than " +
                               std::to_string(limits.max_total_bytes) + " bytes");
            members.push_back(std::move(m));
        }
    }

    // The ratio test applies only above ratio_floor_bytes, so small, highly compressible files
    // pass. A compressed size of 0 above the floor is refused instead of divided by. Example: size
    // 10000000 and compressed 10000 give a ratio of 1000, which is refused when max_ratio is 100.
    void check_caps(const ZipMember& m) const {
        if (m.size > limits.max_member_bytes)
            throw ZipError("member too large: " + m.name + " (" + std::to_string(m.size) + " bytes)");
        if (m.size > limits.ratio_floor_bytes &&
            (m.compressed_size == 0 ||
             static_cast<double>(m.size) / static_cast<double>(m.compressed_size) > limits.max_ratio))
            throw ZipError("member compressed beyond the allowed ratio: " + m.name);
    }

    // Positions match libzip indices because load_directory pushes entries in index order from 0.
    // Any out-of-range index throws here, before libzip is asked.
    const ZipMember& member(std::uint64_t index) const {
        if (index >= members.size()) throw ZipError("no member with index " + std::to_string(index));
        return members[index];
    }

    // Streams one member; returns a failure instead of throwing so that the
    // integrity test can tell damaged members from other read errors.
    std::optional<ReadFailure> try_stream(std::uint64_t index,
                                          const std::function<void(const char*, size_t)>& sink) const;
};

// One member being read: the pulls check what the directory declares.
struct ZipReader::MemberReader::State {
    // Points into Impl::members, which is never changed after load_directory. It stays valid while
    // the reader's Impl lives.
    const ZipMember* member = nullptr;
    MemberFile file;
    std::uint64_t total = 0;

    // Returns the state even when opening fails and reports the failure through the out-parameter.
    // This lets try_stream return it while open() throws it. A bad index still throws from
    // impl.member.
    static std::unique_ptr<State> open(const ZipReader::Impl& impl, std::uint64_t index, std::optional<ReadFailure>& failure) {
        auto state = std::make_unique<State>();
        state->member = &impl.member(index);
        state->file.zf = zip_fopen_index(impl.za, index, 0);
        if (!state->file.zf) {
            zip_error_t* ze = zip_get_error(impl.za);
            failure = ReadFailure{zip_error_code_zip(ze), error_text(ze)};
        }
        return state;
    }

    // Up to n bytes into buf (got 0 at the end).
    std::optional<ReadFailure> pull(char* buf, size_t n, size_t& got) {
        got = 0;
        // A negative result is a libzip failure; 0 is the end of the data.
        const zip_int64_t read = zip_fread(file.zf, buf, n);
        if (read < 0) {
            zip_error_t* ze = zip_file_get_error(file.zf);
            return ReadFailure{zip_error_code_zip(ze), error_text(ze)};
        }
        // total counts every byte libzip delivers, checked against the declared size on each call.
        total += static_cast<std::uint64_t>(read);
        // Never trust the directory: stop at the first byte past the
        // declared size.
        if (total > member->size)
            return ReadFailure{ZIP_ER_INCONS, "member longer than its declared size: " + member->name};
        // Example: declared size 100. Reads of 60 and then 0 give "shorter". Reads of 60 and then
        // 50 make total 110 and give "longer", with got left at 0, so the extra 50 bytes never
        // reach the caller.
        if (read == 0 && total != member->size)
            return ReadFailure{ZIP_ER_INCONS, "member shorter than its declared size: " + member->name};
        got = static_cast<size_t>(read);
        return std::nullopt;
    }
};

// Pulls blocks until one comes back empty and hands each to sink. An exception thrown by sink,
// such as a write error in extract, propagates as it is rather than becoming a ReadFailure.
std::optional<ReadFailure> ZipReader::Impl::try_stream(std::uint64_t index,
                                                       const std::function<void(const char*, size_t)>& sink) const {
    std::optional<ReadFailure> failure;
    const auto state = MemberReader::State::open(*this, index, failure);
    if (failure) return failure;
    std::vector<char> block(kReadBlock);
    while (true) {
        size_t got = 0;
        // Assigns and tests in one step: a failure ends the stream before sink sees that block.
        if ((failure = state->pull(block.data(), block.size(), got))) return failure;
        if (got == 0) return std::nullopt;
        sink(block.data(), got);
    }
}

ZipReader::MemberReader::MemberReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::MemberReader::~MemberReader() = default;
ZipReader::MemberReader::MemberReader(MemberReader&&) noexcept = default;

// Returns 0 at the end. Any failure is thrown as ZipError, so callers of MemberReader cannot tell
// damaged members from other errors.
size_t ZipReader::MemberReader::read(char* buf, size_t n) {
    size_t got = 0;
    if (auto failure = state_->pull(buf, n, got)) throw ZipError(failure->text);
    return got;
}

ZipReader::MemberReader ZipReader::open(std::uint64_t index) const {
    std::optional<ReadFailure> failure;
    auto state = MemberReader::State::open(*impl_, index, failure);
    if (failure) throw ZipError(failure->text);
    return MemberReader(std::move(state));
}

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Limits are stored before load_directory because its checks read them. If anything throws, impl_
// is destroyed and its destructor discards the archive.
ZipReader::ZipReader(const std::string& path, const ZipLimits& limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    int err = 0;
    impl_->za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!impl_->za) throw ZipError(code_text(err));
    impl_->load_directory();
}

// With freep 0, libzip never frees bytes and reads straight from them, so the caller must keep the
// buffer alive as long as the reader.
ZipReader ZipReader::from_bytes(std::string_view bytes, const ZipLimits& limits) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (!src) {
        std::string text = error_text(&ze);
        zip_error_fini(&ze);
        throw ZipError(text);
    }
    impl->za = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!impl->za) {
        // When opening fails, the source still belongs to the caller and is freed here. After a
        // successful open it belongs to the archive.
        zip_source_free(src);
        std::string text = error_text(&ze);
        zip_error_fini(&ze);
        throw ZipError(text);
    }
    zip_error_fini(&ze);
    impl->load_directory();
    return ZipReader(std::move(impl));
}

ZipReader::~ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;

const std::vector<ZipMember>& ZipReader::members() const { return impl_->members; }

// Linear scan. When names repeat, the first entry in directory order wins.
std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
    for (const ZipMember& m : impl_->members)
        if (m.name == name) return m.index;
    return std::nullopt;
}

void ZipReader::stream(std::uint64_t index, const std::function<void(const char*, size_t)>& sink) const {
    if (auto failure = impl_->try_stream(index, sink)) throw ZipError(failure->text);
}

// The declared size is checked before allocating. pull refuses data beyond the declared size, so
// out never grows past max_bytes.
std::string ZipReader::read(std::uint64_t index, std::uint64_t max_bytes) const {
    const ZipMember& m = impl_->member(index);
    if (m.size > max_bytes)
        throw ZipError("member too large to read into memory: " + m.name + " (" + std::to_string(m.size) +
                       " bytes, at most " + std::to_string(max_bytes) + ")");
    std::string out;
    out.reserve(static_cast<size_t>(m.size));
    stream(index, [&](const char* p, size_t n) { out.append(p, n); });
    return out;
}

// Reads exactly min(size, max_bytes) bytes with zip_fread directly, without pull's size checks.
// With max_bytes 4 and a 1000-byte member it returns the first 4 bytes. A member that ends before
// that many bytes throws.
std::string ZipReader::head(std::uint64_t index, size_t max_bytes) const {
    const ZipMember& m = impl_->member(index);
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(m.size, max_bytes));
    MemberFile file;
    file.zf = zip_fopen_index(impl_->za, index, 0);
    if (!file.zf) throw ZipError(error_text(zip_get_error(impl_->za)));
    std::string out(want, '\0');
    size_t got = 0;
    while (got < want) {
        const zip_int64_t n = zip_fread(file.zf, out.data() + got, want - got);
        if (n < 0) throw ZipError(error_text(zip_file_get_error(file.zf)));
        if (n == 0) throw ZipError("member shorter than its declared size: " + m.name);
        got += static_cast<size_t>(n);
    }
    return out;
}

// Streams every member in directory order into a sink that drops the data. Returns the name of the
// first one with a CRC or consistency failure, throws any other failure, and returns nullopt when
// every member reads without failure.
std::optional<std::string> ZipReader::first_damaged_member() const {
    for (const ZipMember& m : impl_->members) {
        auto failure = impl_->try_stream(m.index, [](const char*, size_t) {});
        if (!failure) continue;
        if (failure->damaged()) return m.name;
        throw ZipError(failure->text);
    }
    return std::nullopt;
}

// The lambda is declared to return fs::path so that "return refuse(...)" type-checks, even though
// it always throws. Example: "a/b/c.txt" becomes a/b/c.txt; "a//b" is refused as an empty
// component and "a/../b" as a dot component.
fs::path checked_member_path(std::string_view name) {
    auto refuse = [&](const char* why) -> fs::path {
        throw ZipError(std::string("unsafe member name (") + why + "): " + std::string(name));
    };
    if (name.empty()) return refuse("empty");
    if (name.front() == '/') return refuse("absolute path");
    if (name.back() == '/') return refuse("directory entry");
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') return refuse("backslash");
        if (c == ':') return refuse("drive letter or colon");
        // Rejects NUL, the other C0 control characters and DEL.
        if (u < 0x20 || u == 0x7F) return refuse("control character");
    }
    fs::path out;
    size_t start = 0;
    // Each pass takes the text up to the next slash. The last component has no slash and ends the
    // loop through the break. For "a/b": part "a" with start becoming 2, then part "b" and break.
    while (start <= name.size()) {
        const size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty()) return refuse("empty component");
        if (part == "." || part == "..") return refuse("dot component");
        out /= std::string(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// The checks run in order, before anything touches the disk: link, encryption, name, then the
// running size cap. Only after that are folders made and the file written.
fs::path ZipReader::extract(std::uint64_t index, const fs::path& folder) const {
    const ZipMember& m = impl_->member(index);
    if (m.is_symlink) throw ZipError("member is a symbolic link: " + m.name);
    if (m.encrypted) throw ZipError("member is encrypted: " + m.name);
    const fs::path relative = checked_member_path(m.name);
    // Example: max_total_bytes 100000000, 90000000 already extracted and a 20000000-byte member.
    // The member is refused.
    if (impl_->extracted_bytes + m.size > impl_->limits.max_total_bytes)
        throw ZipError("archive too large when inflated: more than " +
                       std::to_string(impl_->limits.max_total_bytes) + " bytes");

    // Directories one component at a time, each a real directory (never a
    // link) made by us or already there.
    fs::path dir = folder;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        if (std::next(it) == relative.end()) break;
        dir /= *it;
        // Each folder is created with mode 0700. EEXIST is accepted only when lstat, which does
        // not follow links, shows a real directory, so a component that is a link stops the
        // extraction.
        if (::mkdir(dir.c_str(), 0700) != 0) {
            const int err = errno;
            struct stat st {};
            if (err != EEXIST || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                throw ZipError("cannot create folder for " + m.name + ": " + errno_text(err));
        }
    }
    const fs::path target = folder / relative;
    Fd out;
    // O_EXCL fails when the target already exists, so a second member with the same name cannot
    // overwrite the first. O_NOFOLLOW refuses a link as the final component.
    out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) throw ZipError("cannot create " + target.string() + ": " + errno_text(errno));
    try {
        stream(index, [&](const char* p, size_t n) {
            // Loops over partial writes and retries a write interrupted by a signal.
            while (n > 0) {
                const ssize_t w = ::write(out.fd, p, n);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw ZipError("cannot write " + target.string() + ": " + errno_text(errno));
                }
                p += w;
                n -= static_cast<size_t>(w);
            }
        });
        // A failing close is reported as a write error. fd is set to -1 first so Fd's destructor
        // does not close it a second time.
        if (::close(out.fd) != 0) {
            out.fd = -1;
            throw ZipError("cannot write " + target.string() + ": " + errno_text(errno));
        }
        out.fd = -1;
    } catch (...) {
        ::unlink(target.c_str());
        throw;
    }
    // Counted only after the file is fully written and closed.
    impl_->extracted_bytes += m.size;
    return target;
}

// mkdtemp replaces the six X characters and creates the folder with mode 0700. If the system temp
// directory cannot be found, /tmp is used.
TempFolder::TempFolder(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw Error("cannot create a temporary folder: " + errno_text(errno));
    path_ = pattern;
}

// Errors during removal are ignored, so the destructor never throws.
TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace ingestor
