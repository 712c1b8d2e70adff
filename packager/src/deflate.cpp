#include "deflate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "packager/packager.h"

namespace packager::detail {

namespace {

constexpr int kLevel = 6;

struct Stream {
    z_stream z{};
    Stream() {
        if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error("deflate: cannot start");
    }
    ~Stream() { deflateEnd(&z); }
};

// Feeds `len` bytes (in pieces zlib's uInt can hold) and calls sink for output.
template <typename Sink>
void feed(Stream& s, const unsigned char* p, std::uint64_t len, bool finish, unsigned char* out, size_t out_size,
          Sink&& sink) {
    constexpr std::uint64_t kMaxIn = 1u << 30;
    do {
        const auto piece = static_cast<uInt>(len > kMaxIn ? kMaxIn : len);
        s.z.next_in = const_cast<unsigned char*>(p);
        s.z.avail_in = piece;
        p += piece;
        len -= piece;
        const int flush = (finish && len == 0) ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            s.z.next_out = out;
            s.z.avail_out = static_cast<uInt>(out_size);
            rc = deflate(&s.z, flush);
            if (rc == Z_STREAM_ERROR) throw Error("deflate failed");
            sink(out, out_size - s.z.avail_out);
        } while (s.z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (len > 0);
}

void write_all(int fd, const unsigned char* p, size_t n, const std::string& path) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write " + path);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

struct SourceState {
    Deflated d;
    int fd = -1;
    std::uint64_t pos = 0;
    zip_error_t error;
    time_t mtime = std::time(nullptr);
};

zip_int64_t source_callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<SourceState*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->pos = 0;
            if (!s->d.path.empty()) {
                s->fd = ::open(s->d.path.c_str(), O_RDONLY | O_CLOEXEC);
                if (s->fd < 0) {
                    zip_error_set(&s->error, ZIP_ER_OPEN, errno);
                    return -1;
                }
            }
            return 0;
        case ZIP_SOURCE_READ: {
            if (s->d.path.empty()) {
                const std::uint64_t left = s->d.data.size() - s->pos;
                const std::uint64_t n = len < left ? len : left;
                std::memcpy(data, s->d.data.data() + s->pos, n);
                s->pos += n;
                return static_cast<zip_int64_t>(n);
            }
            for (;;) {
                const ssize_t n = ::read(s->fd, data, len);
                if (n >= 0) return n;
                if (errno != EINTR) {
                    zip_error_set(&s->error, ZIP_ER_READ, errno);
                    return -1;
                }
            }
        }
        case ZIP_SOURCE_CLOSE:
            if (s->fd >= 0) ::close(s->fd);
            s->fd = -1;
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = s->d.size;
            st->comp_size = s->d.comp_size;
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = s->d.crc;
            st->mtime = s->mtime;
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE:
            if (s->fd >= 0) ::close(s->fd);
            zip_error_fini(&s->error);
            delete s;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

}  // namespace

Deflated deflate_memory(const std::vector<std::string_view>& parts) {
    Deflated d;
    std::uint64_t total = 0;
    for (auto p : parts) total += p.size();
    Stream s;
    d.data.reserve(static_cast<size_t>(deflateBound(&s.z, static_cast<uLong>(total))));
    unsigned char out[1 << 16];
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(parts[i].data());
        for (std::uint64_t off = 0; off < parts[i].size();) {
            const auto n = static_cast<uInt>(std::min<std::uint64_t>(parts[i].size() - off, 1u << 30));
            crc = crc32(crc, p + off, n);
            off += n;
        }
        feed(s, p, parts[i].size(), i + 1 == parts.size(), out, sizeof out,
             [&](const unsigned char* b, size_t n) { d.data.append(reinterpret_cast<const char*>(b), n); });
    }
    if (parts.empty()) feed(s, nullptr, 0, true, out, sizeof out, [&](const unsigned char* b, size_t n) {
            d.data.append(reinterpret_cast<const char*>(b), n);
        });
    d.size = total;
    d.comp_size = d.data.size();
    d.crc = static_cast<std::uint32_t>(crc);
    return d;
}

Deflated deflate_file(const std::string& in, const std::string& out) {
    const int ifd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (ifd < 0) throw std::system_error(errno, std::generic_category(), "open " + in);
    const int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ofd < 0) {
        const int e = errno;
        ::close(ifd);
        throw std::system_error(e, std::generic_category(), "create " + out);
    }
    Deflated d;
    d.path = out;
    try {
        Stream s;
        std::unique_ptr<unsigned char[]> inbuf(new unsigned char[1 << 20]);
        std::unique_ptr<unsigned char[]> outbuf(new unsigned char[1 << 20]);
        uLong crc = crc32(0L, Z_NULL, 0);
        for (;;) {
            const ssize_t n = ::read(ifd, inbuf.get(), 1 << 20);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "read " + in);
            }
            crc = crc32(crc, inbuf.get(), static_cast<uInt>(n));
            d.size += static_cast<std::uint64_t>(n);
            feed(s, inbuf.get(), static_cast<std::uint64_t>(n), n == 0, outbuf.get(), 1 << 20,
                 [&](const unsigned char* b, size_t k) {
                     write_all(ofd, b, k, out);
                     d.comp_size += k;
                 });
            if (n == 0) break;
        }
        d.crc = static_cast<std::uint32_t>(crc);
    } catch (...) {
        ::close(ifd);
        ::close(ofd);
        throw;
    }
    ::close(ifd);
    if (::close(ofd) != 0) throw std::system_error(errno, std::generic_category(), "close " + out);
    return d;
}

void add_deflated_member(zip_t* za, const std::string& name, Deflated deflated) {
    auto* state = new SourceState{std::move(deflated), -1, 0, {}, std::time(nullptr)};
    zip_error_init(&state->error);
    zip_source_t* src = zip_source_function(za, source_callback, state);
    if (!src) {
        zip_error_fini(&state->error);
        delete state;
        throw Error(zip_strerror(za));
    }
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        zip_source_free(src);
        throw Error(zip_strerror(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, kLevel) < 0)
        throw Error(zip_strerror(za));
}

}  // namespace packager::detail
