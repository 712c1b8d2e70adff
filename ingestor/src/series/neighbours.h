// What the complete import uses of the package reader.
#pragma once
#include <cstddef>
#include <string>

#include "vorn/record.h"

namespace ingestor::series {

// Writes every member of the package below `dir` through the hardened zip
// reader; returns the number of member names in the archive's directory.
std::size_t extract_package(const std::string& zip_path, const std::string& dir);

// A JSON document file, read with the size cap and parsed.
vorn::Value read_json_document(const std::string& path);

}  // namespace ingestor::series
