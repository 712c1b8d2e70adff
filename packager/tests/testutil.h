// Test helpers: reading zip archives and NPY arrays back, capturing log lines.
#pragma once
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn/linesink.h"

namespace packtest {

struct ZipMember {
    std::string name;
    int method = -1;  // compression method
    std::string bytes;
};

// Every member of an archive (file path or bytes) in archive order; throws on damage.
std::vector<ZipMember> read_zip_file(const std::string& path);
std::vector<ZipMember> read_zip_bytes(const std::string& bytes);

struct NpyArray {
    std::string descr;
    bool fortran_order = true;
    std::vector<size_t> shape;
    std::string data;  // raw element bytes
    size_t header_size = 0;
};
NpyArray parse_npy(const std::string& bytes);

template <typename T>
std::vector<T> npy_values(const NpyArray& a) {
    std::vector<T> out(a.data.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), a.data.data(), out.size() * sizeof(T));
    return out;
}

// Collects every log line while alive.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    std::string text() const;
    bool contains(const std::string& needle) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    vorn::ScopedLineSink sink_;
};

// A private directory removed with everything in it at the end of its scope.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

std::string read_file(const std::string& path);
// Runs a command; returns its exit status and sets *output to stdout+stderr.
int run_command(const std::string& command, std::string* output);
// The python interpreter that has NumPy (Debian's), or "" when none has.
std::string numpy_python();

}  // namespace packtest
