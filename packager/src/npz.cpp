// Array files: NPY version 1.0 members in an NPZ (zip, deflate) archive.
#include <zip.h>

#include <bit>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <type_traits>

#include "deflate.h"
#include "internal.h"

namespace packager {

namespace {

// The descriptor's element size and the NPY bytes of a column (header + data,
// little-endian).
template <typename T>
std::string npy_bytes(std::string_view descr, const std::vector<T>& column) {
    // The header from npy_header ends on a 64-byte boundary. For an int32 column of 5 elements,
    // the buffer then grows by 20 bytes.
    std::string out = npy_header(descr, column.size());
    const size_t header = out.size();
    out.resize(header + column.size() * sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
        if (!column.empty()) std::memcpy(out.data() + header, column.data(), column.size() * sizeof(T));
    } else {
        // On a big-endian host each element's bytes are reversed, so an int32 holding 0x01020304
        // is stored as 04 03 02 01.
        char* p = out.data() + header;
        for (const T& v : column) {
            unsigned char b[sizeof(T)];
            std::memcpy(b, &v, sizeof(T));
            for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>(b[sizeof(T) - 1 - i]);
            p += sizeof(T);
        }
    }
    return out;
}

std::string zip_error_text(zip_t* za) {
    const char* s = za ? zip_strerror(za) : nullptr;
    // Falls back to a fixed text when there is no handle or libzip gives no message.
    return s ? s : "zip error";
}

// Reads a ready-made deflate stream to libzip, which stores it as it is
// (method deflate, no second pass).
struct SourceState {
    detail::Deflated d;
    // Read cursor into d.data; it is reset on every open, so the data can be read again from the
    // start.
    std::uint64_t pos = 0;
    zip_error_t error;
    time_t mtime = std::time(nullptr);
};

// Callback that libzip drives for one member's data. ud is the SourceState, which belongs to the
// source from its creation until ZIP_SOURCE_FREE deletes it.
zip_int64_t source_callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<SourceState*>(ud);
    switch (cmd) {
        case ZIP_SOURCE_OPEN: s->pos = 0; return 0;
        case ZIP_SOURCE_READ: {
            // Once the cursor reaches the end, a read returns 0, which marks the end of data.
            const std::uint64_t left = s->d.data.size() - s->pos;
            const std::uint64_t n = len < left ? len : left;
            std::memcpy(data, s->d.data.data() + s->pos, n);
            s->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            // Reports the data as already deflated, with sizes and CRC from the Deflated record,
            // so the bytes read are the compressed stream itself.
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
            zip_error_fini(&s->error);
            delete s;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

void add_deflated_member(zip_t* za, const char* name, detail::Deflated deflated) {
    // The state lives on the heap because the callback frees it. It is deleted here only when
    // zip_source_function fails and no source exists.
    auto* state = new SourceState{std::move(deflated), 0, {}, std::time(nullptr)};
    zip_error_init(&state->error);
    zip_source_t* src = zip_source_function(za, source_callback, state);
    if (!src) {
        zip_error_fini(&state->error);
        delete state;
        throw Error(zip_error_text(za));
    }
    const zip_int64_t idx = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        // Freeing the source that was never added runs ZIP_SOURCE_FREE, which deletes the state.
        zip_source_free(src);
        throw Error(zip_error_text(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) < 0)
        throw Error(zip_error_text(za));
}

}  // namespace

std::string npy_header(std::string_view descr, size_t length) {
    std::string dict = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (" +
                       std::to_string(length) + ",), }";
    // magic (6) + version (2) + header length (2) + dict + padding + "\n",
    // the whole a multiple of 64 bytes so that the data is aligned.
    size_t total = 10 + dict.size() + 1;
    // For descr "<f8" and length 3 the dict is 57 characters, so total is 68 and padded is 128.
    // Sixty spaces are added, and the newline makes hlen 118, giving 10 + 118 = 128 bytes.
    const size_t padded = (total + 63) / 64 * 64;
    dict.append(padded - total, ' ');
    dict += '\n';
    const size_t hlen = dict.size();
    std::string out("\x93NUMPY\x01\x00", 8);
    // The header length goes in as two little-endian bytes, so hlen must stay below 65536.
    out += static_cast<char>(hlen & 0xFF);
    out += static_cast<char>((hlen >> 8) & 0xFF);
    out += dict;
    return out;
}

std::string encode_npz(const ChunkRows& rows) {
    if (rows.tag_id.size() != rows.size() || rows.value.size() != rows.size())
        throw Error("chunk columns differ in length");
    // The three members are deflated side by side; libzip then only copies them.
    auto member = [](std::string_view descr, auto const& column) {
        using T = typename std::decay_t<decltype(column)>::value_type;
        // On a little-endian host the header and the column's own bytes go in as two parts, so the
        // column is never first copied into a single buffer.
        if constexpr (std::endian::native == std::endian::little) {
            const std::string header = npy_header(descr, column.size());
            return detail::deflate_memory(
                {header, std::string_view(reinterpret_cast<const char*>(column.data()), column.size() * sizeof(T))});
        } else {
            const std::string bytes = npy_bytes(descr, column);
            return detail::deflate_memory({bytes});
        }
    };
    // tag_id and value are deflated on their own threads while time_stamp runs on this one. The
    // lambdas hold rows by reference, which stays valid because both futures are waited on before
    // the function leaves, even when this thread's deflate throws.
    auto tag_id = std::async(std::launch::async, [&] { return member("<i4", rows.tag_id); });
    auto value = std::async(std::launch::async, [&] { return member("<f8", rows.value); });
    detail::Deflated members[3] = {member("<f8", rows.time_stamp), tag_id.get(), value.get()};
    const char* names[3] = {"time_stamp.npy", "tag_id.npy", "value.npy"};

    // The archive is built in a buffer of libzip's, which outlives the
    // archive handle so that its bytes can be read back.
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (!buffer) {
        const std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw Error("NPZ: " + msg);
    }
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &ze);
    if (!za) {
        const std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        zip_source_free(buffer);
        throw Error("NPZ: " + msg);
    }
    zip_error_fini(&ze);
    // Keeps the buffer alive past zip_close, which frees the archive handle, so the finished bytes
    // can still be read. From here on, every path frees buffer itself.
    zip_source_keep(buffer);
    // Cleanup for failures while the archive is still open.
    auto drop = [&] {
        zip_discard(za);
        zip_source_free(buffer);
    };
    try {
        for (int i = 0; i < 3; ++i) add_deflated_member(za, names[i], std::move(members[i]));
    } catch (...) {
        drop();
        throw;
    }
    if (zip_close(za) < 0) {
        // A failed zip_close leaves the handle open, so its message is taken before drop discards
        // it.
        const std::string msg = zip_error_text(za);
        drop();
        throw Error("NPZ: " + msg);
    }
    std::string bytes;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer, &st) < 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(buffer) < 0) {
        zip_source_free(buffer);
        throw Error("NPZ: cannot read the archive back");
    }
    bytes.resize(static_cast<size_t>(st.size));
    zip_uint64_t got = 0;
    // Reads until the stat size is reached. A read that returns zero or an error stops early and
    // is caught by the size check after the source is freed.
    while (got < st.size) {
        const zip_int64_t n = zip_source_read(buffer, bytes.data() + got, st.size - got);
        if (n <= 0) break;
        got += static_cast<zip_uint64_t>(n);
    }
    zip_source_close(buffer);
    zip_source_free(buffer);
    if (got != st.size) throw Error("NPZ: cannot read the archive back");
    return bytes;
}

std::uint64_t write_npz_file(const ChunkRows& rows, const std::string& path) {
    const std::string bytes = encode_npz(rows);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, so a failure while flushing also counts as a write failure.
    out.close();
    if (!out) throw Error("cannot write " + path);
    return bytes.size();
}

std::string create_safe_filename(std::string_view base) {
    std::string out;
    out.reserve(base.size());
    for (char c : base) {
        switch (c) {
            case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': c = '_'; break;
            default: break;
        }
        // Runs of underscores collapse, whether produced here or present in the input: "a//b"
        // gives "a_b".
        if (c == '_' && !out.empty() && out.back() == '_') continue;
        out += c;
    }
    // Leading and trailing underscores and dots are trimmed, so "..x_" becomes "x", and a name
    // made only of such characters becomes empty.
    size_t b = 0, e = out.size();
    while (b < e && (out[b] == '_' || out[b] == '.')) ++b;
    while (e > b && (out[e - 1] == '_' || out[e - 1] == '.')) --e;
    return out.substr(b, e - b);
}

}  // namespace packager
