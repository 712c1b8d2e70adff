/*
 * Test helpers for the packager. They read zip archives, from a file or from bytes in memory, into
 * each member's name, compression method and content; parse NPY 1.0 headers; capture log lines
 * under a lock; run shell commands; and run a function in a forked child that sends its record
 * back as JSON through a pipe. A static object created at program start makes a private temporary
 * directory and points TMPDIR at it, so later temporary files land there.
 */
#include "testutil.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <zip.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "vorn/jsontext.h"

namespace packtest {

namespace {

// Reads every member in index order, using the uncompressed size. Any failed stat, open or short
// read throws, and the caller closes the archive.
std::vector<ZipMember> read_archive(zip_t* za) {
    std::vector<ZipMember> out;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) throw std::runtime_error("zip stat");
        ZipMember m;
        m.name = st.name;
        m.method = st.comp_method;
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f) throw std::runtime_error("zip open member " + m.name);
        m.bytes.resize(st.size);
        // Empty members skip zip_fread, so got stays 0 and matches a size of 0.
        const zip_int64_t got = st.size ? zip_fread(f, m.bytes.data(), st.size) : 0;
        zip_fclose(f);
        if (got != static_cast<zip_int64_t>(st.size)) throw std::runtime_error("zip read member " + m.name);
        out.push_back(std::move(m));
    }
    return out;
}

// Reads and closes an opened archive.
std::vector<ZipMember> read_and_discard(zip_t* za) {
    try {
        auto out = read_archive(za);
        zip_discard(za);
        return out;
    } catch (...) {
        zip_discard(za);
        throw;
    }
}

}  // namespace

std::vector<ZipMember> read_zip_file(const std::string& path) {
    int err = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency on open, so a damaged archive
    // fails here instead of while reading.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) throw std::runtime_error("cannot open zip " + path);
    return read_and_discard(za);
}

std::vector<ZipMember> read_zip_bytes(const std::string& bytes) {
    zip_error_t ze;
    zip_error_init(&ze);
    // With freep 0 the source reads straight from bytes without owning it, so bytes must outlive
    // the archive. That holds because read_and_discard finishes before this function returns.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (!src) throw std::runtime_error("zip source");
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
    if (!za) {
        // The caller still owns the source only when the open fails. On success, zip_discard frees
        // it.
        zip_source_free(src);
        throw std::runtime_error("cannot open zip bytes");
    }
    return read_and_discard(za);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "packager_test_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why tmpl's own buffer is passed and then kept
    // as the path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path, ec);
}

// Each test program runs in a temporary directory of its own, so that counting
// the export's working directories is not disturbed by programs that run at
// the same time.
struct PrivateTempDirectory {
    TempDir dir;
    // Overwrite flag 1 replaces any TMPDIR already set.
    PrivateTempDirectory() { setenv("TMPDIR", dir.path.c_str(), 1); }
} private_temp_directory;

NpyArray parse_npy(const std::string& b) {
    if (b.size() < 10 || b.compare(0, 6, "\x93NUMPY") != 0) throw std::runtime_error("not NPY");
    if (b[6] != 1 || b[7] != 0) throw std::runtime_error("not NPY 1.0");
    // The header length is a little-endian 16-bit value in bytes 8 and 9. For example, bytes 0x76
    // 0x00 give 118, so the data starts at 128.
    const size_t hlen = static_cast<unsigned char>(b[8]) | (static_cast<unsigned char>(b[9]) << 8);
    if (b.size() < 10 + hlen) throw std::runtime_error("short NPY");
    const std::string h = b.substr(10, hlen);
    NpyArray a;
    a.header_size = 10 + hlen;
    auto field = [&](const std::string& key) {
        const auto p = h.find("'" + key + "': ");
        if (p == std::string::npos) throw std::runtime_error("NPY header lacks " + key);
        // Skips past the key plus four characters: two quotes, a colon and a space.
        return p + key.size() + 4;
    };
    // The +1 skips the opening quote, so 'descr': '<f4' yields <f4.
    size_t p = field("descr") + 1;
    a.descr = h.substr(p, h.find('\'', p) - p);
    a.fortran_order = h.compare(field("fortran_order"), 4, "True") == 0;
    // The +1 skips the opening parenthesis. For example, (3, 4) gives [3, 4], (5,) gives [5] and
    // () gives an empty shape.
    p = field("shape") + 1;
    const std::string shape = h.substr(p, h.find(')', p) - p);
    size_t q = 0;
    while (q < shape.size()) {
        size_t used = 0;
        // stoul reports the digits it consumed in used; the loop then skips any commas and spaces.
        a.shape.push_back(std::stoul(shape.substr(q), &used));
        q += used;
        while (q < shape.size() && (shape[q] == ',' || shape[q] == ' ')) ++q;
    }
    a.data = b.substr(10 + hlen);
    return a;
}

LogCapture::LogCapture()
    : sink_([this](std::string_view line) {
          // The sink may be called from several threads, so each append holds mutex_.
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line);
      }) {}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so callers iterate without holding it.
    return lines_;
}

std::string LogCapture::text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
}

bool LogCapture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run_command(const std::string& command, std::string* output) {
    // stderr is merged into the captured output.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (output) *output = out;
    // Returns -1 when popen fails or the command did not exit normally, for example when a signal
    // killed it.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string numpy_python() {
    // Tries the absolute path first, then a PATH lookup. Returns an empty string when neither can
    // import numpy.
    for (const char* py : {"/usr/bin/python3", "python3"}) {
        std::string out;
        if (run_command(std::string(py) + " -c 'import numpy'", &out) == 0) return py;
    }
    return "";
}

vorn::Record in_child_process(const std::function<vorn::Record()>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    // Flushing before fork stops buffered stdio output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        try {
            out = vorn::json::write(vorn::Value(body()));
        } catch (const std::exception& e) {
            // Any exception becomes a child_error record, which the parent rethrows as a
            // runtime_error.
            out = vorn::json::write(vorn::Value(vorn::Record{{"child_error", e.what()}}));
        }
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // _exit skips static destructors, so the child never removes the shared private
            // temporary directory.
            if (n <= 0) _exit(1);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    // Closing the write end lets read see end-of-file once the child exits.
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    vorn::Value v;
    // Throws if the child died, exited nonzero, or sent text that is not a JSON record.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !vorn::json::parse_value(text, v) || !v.is_record())
        throw std::runtime_error("the child process gave no record back (status " + std::to_string(status) + ")");
    if (const vorn::Value* e = v.as_record().find("child_error")) throw std::runtime_error(e->as_text());
    return v.as_record();
}

}  // namespace packtest
