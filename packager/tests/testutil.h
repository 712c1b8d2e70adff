// Test helpers: reading zip archives and NPY arrays back, capturing log lines.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn/linesink.h"
#include "vorn/record.h"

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

// Runs `body` in a child process and returns the record it returned, carried
// back as JSON through a pipe: for tests of what holds for a whole process (a
// cancel request, a file-size limit). The child ends with _exit, so that
// nothing the parent owns (scratch databases, temporary folders) is cleaned up
// by it. Throws when the child did not give a record back, with the text of
// the error it raised if any.
vorn::Record in_child_process(const std::function<vorn::Record()>& body);

}  // namespace packtest
