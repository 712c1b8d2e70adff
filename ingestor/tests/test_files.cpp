/*
 * Helpers here build test input on disk: zip archives whose members are each stored or deflated
 * through libzip, raw files, sorted listings of a folder and a run of a Python script. zip_bytes
 * writes an archive into a temporary folder with write_zip and reads it back as bytes. A single
 * PrivateTemp object is built before the tests run. It gives the program its own temporary
 * directory through TMPDIR and removes that directory at exit.
 */
#include "test_files.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ingestor/zipreader.h"

namespace ingesttest {

namespace fs = std::filesystem;

void write_zip(const std::string& path, const std::vector<Member>& members) {
    // The 22 bytes are an end-of-central-directory record: its signature followed by zero counts,
    // sizes and offsets.
    if (members.empty()) {
        // libzip writes no file for an archive without members.
        write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("cannot create " + path);
    for (const Member& m : members) {
        // With freep 0 the source borrows the member's bytes. The members vector must stay alive
        // until zip_close, which is when libzip reads the data.
        zip_source_t* src = zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
        const zip_int64_t i = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (i < 0) {
            // A source that zip_file_add refused is still owned here. It is freed, and the archive
            // is dropped without being written.
            zip_source_free(src);
            zip_discard(za);
            throw std::runtime_error("cannot add " + m.name);
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(i), m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
    }
    // If zip_close fails, the handle is still open, so it is discarded before the throw.
    if (zip_close(za) != 0) {
        zip_discard(za);
        throw std::runtime_error("cannot write " + path);
    }
}

// libzip writes to a path here, so the bytes go through a file that is removed when dir leaves
// scope, after it has been read.
std::string zip_bytes(const std::vector<Member>& members) {
    ingestor::TempFolder dir("ingestor_test_");
    const std::string path = (dir.path() / "a.zip").string();
    write_zip(path, members);
    return packtest::read_file(path);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<std::string> without_blank(std::vector<std::string> lines) {
    // Only strings that are exactly empty are removed; a line of spaces stays.
    std::erase(lines, std::string());
    return lines;
}

void run_python(const std::string& script, const std::string& args) {
    const std::string command = "/usr/bin/python3 " INGESTOR_TEST_SCRIPTS "/" + script + " " + args;
    // ASSERT in a void helper ends only this function. The calling test keeps running unless it
    // checks for a fatal failure.
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (python3-numpy is needed)";
}

std::vector<std::string> files_below(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each test program works in a temporary directory of its own.
struct PrivateTemp {
    std::string path;
    PrivateTemp() {
        std::string tmpl = (fs::temp_directory_path() / "ingestor_tests_XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place. On failure path stays empty, TMPDIR is left alone
        // and the destructor removes nothing.
        if (mkdtemp(tmpl.data())) {
            path = tmpl;
            // Later code that takes its temporary directory from TMPDIR, such as
            // std::filesystem::temp_directory_path on POSIX, now lands inside this directory.
            setenv("TMPDIR", path.c_str(), 1);
        }
    }
    ~PrivateTemp() {
        // The error_code overload keeps the destructor from throwing during program exit.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
} private_temp;

}  // namespace ingesttest
