// Small helpers of the configuration import tests.
#pragma once
#include <fstream>
#include <string>
#include <vector>

namespace configtest {

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Log lines without the empty ones.
inline std::vector<std::string> without_blank(std::vector<std::string> lines) {
    std::erase(lines, std::string());
    return lines;
}

}  // namespace configtest
