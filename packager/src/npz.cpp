// Array files: NPY version 1.0 members in an NPZ (zip, deflate) archive.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <future>
#include <type_traits>
#include <fstream>
#include <iterator>
#include <memory>

#include "deflate.h"
#include "internal.h"

namespace packager {

namespace {

// The descriptor's element size and the NPY bytes of a column (header + data,
// little-endian).
template <typename T>
std::string npy_bytes(std::string_view descr, const std::vector<T>& column) {
    std::string out = npy_header(descr, column.size());
    const size_t header = out.size();
    out.resize(header + column.size() * sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
        if (!column.empty()) std::memcpy(out.data() + header, column.data(), column.size() * sizeof(T));
    } else {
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
    return s ? s : "zip error";
}

}  // namespace

std::string npy_header(std::string_view descr, size_t length) {
    std::string dict = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (" +
                       std::to_string(length) + ",), }";
    // magic (6) + version (2) + header length (2) + dict + padding + "\n",
    // the whole a multiple of 64 bytes so that the data is aligned.
    size_t total = 10 + dict.size() + 1;
    const size_t padded = (total + 63) / 64 * 64;
    dict.append(padded - total, ' ');
    dict += '\n';
    const size_t hlen = dict.size();
    std::string out("\x93NUMPY\x01\x00", 8);
    out += static_cast<char>(hlen & 0xFF);
    out += static_cast<char>((hlen >> 8) & 0xFF);
    out += dict;
    return out;
}

std::uint64_t write_npz_file(const ChunkRows& rows, const std::string& path) {
    if (rows.tag_id.size() != rows.size() || rows.value.size() != rows.size())
        throw Error("chunk columns differ in length");
    // The three members are deflated side by side; libzip then only copies them.
    auto member = [](std::string_view descr, auto const& column) {
        using T = typename std::decay_t<decltype(column)>::value_type;
        if constexpr (std::endian::native == std::endian::little) {
            const std::string header = npy_header(descr, column.size());
            return detail::deflate_memory(
                {header, std::string_view(reinterpret_cast<const char*>(column.data()), column.size() * sizeof(T))});
        } else {
            const std::string bytes = npy_bytes(descr, column);
            return detail::deflate_memory({bytes});
        }
    };
    auto tag_id = std::async(std::launch::async, [&] { return member("<i4", rows.tag_id); });
    auto value = std::async(std::launch::async, [&] { return member("<f8", rows.value); });
    detail::Deflated members[3] = {member("<f8", rows.time_stamp), tag_id.get(), value.get()};
    const char* names[3] = {"time_stamp.npy", "tag_id.npy", "value.npy"};

    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw Error("cannot create " + path + ": " + msg);
    }
    try {
        for (int i = 0; i < 3; ++i) detail::add_deflated_member(za, names[i], std::move(members[i]));
    } catch (...) {
        zip_discard(za);
        throw;
    }
    if (zip_close(za) < 0) {
        std::string msg = zip_error_text(za);
        zip_discard(za);
        throw Error("cannot write " + path + ": " + msg);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw Error("cannot read the size of " + path);
    return static_cast<std::uint64_t>(st.st_size);
}

std::string encode_npz(const ChunkRows& rows) {
    const std::string dir = detail::make_private_dir(std::filesystem::temp_directory_path().string(), "vorn_npz_");
    const std::string path = dir + "/chunk.npz";
    std::string bytes;
    try {
        write_npz_file(rows, path);
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        throw;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return bytes;
}

std::string create_safe_filename(std::string_view base) {
    std::string out;
    out.reserve(base.size());
    for (char c : base) {
        switch (c) {
            case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': c = '_'; break;
            default: break;
        }
        if (c == '_' && !out.empty() && out.back() == '_') continue;
        out += c;
    }
    size_t b = 0, e = out.size();
    while (b < e && (out[b] == '_' || out[b] == '.')) ++b;
    while (e > b && (out[e - 1] == '_' || out[e - 1] == '.')) --e;
    return out.substr(b, e - b);
}

}  // namespace packager
