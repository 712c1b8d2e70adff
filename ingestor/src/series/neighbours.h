// What the complete import uses of the package reader.
#pragma once
#include <string>
#include <vector>

#include "vorn/record.h"

namespace ingestor::series {

// Writes every member of the package below `dir` through the hardened zip
// reader; returns every member name of the archive's directory, in archive
// order.
std::vector<std::string> extract_package(const std::string& zip_path, const std::string& dir);

}  // namespace ingestor::series
