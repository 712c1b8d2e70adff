// The package as the complete import reads it, through the one zip reader.
#include "ingestor/package.h"
#include "ingestor/zipreader.h"
#include "series/neighbours.h"

namespace ingestor::series {

std::vector<std::string> extract_package(const std::string& zip_path, const std::string& dir) {
    const ZipReader zip(zip_path);
    std::vector<std::string> names;
    for (const ZipMember& m : zip.members()) {
        if (!m.is_directory) zip.extract(m.index, dir);
        names.push_back(m.name);
    }
    return names;
}

}  // namespace ingestor::series
