// Helpers of the importer tests: archives written member by member, NumPy
// scripts. Reading files back and capturing log lines: the package writer's
// test helpers (packtest).
#pragma once
#include <string>
#include <vector>

#include "../../packager/tests/testutil.h"

namespace ingesttest {

struct Member {
    std::string name;
    std::string bytes;
    bool stored = false;  // otherwise deflated
};

// Writes a zip archive with exactly these members (libzip).
void write_zip(const std::string& path, const std::vector<Member>& members);
std::string zip_bytes(const std::vector<Member>& members);

void write_file(const std::string& path, const std::string& bytes);

// Log lines without the empty ones.
std::vector<std::string> without_blank(std::vector<std::string> lines);

// Runs Debian's python3 (which has NumPy) on a script of the tests folder;
// fails the test when it cannot.
void run_python(const std::string& script, const std::string& args);

// Every file below a folder, as paths relative to it.
std::vector<std::string> files_below(const std::string& folder);

}  // namespace ingesttest
