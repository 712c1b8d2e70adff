// Package validation: seven steps over one export package.
#include "ingestor/package.h"

namespace ingestor {

vorn::Record validate_export_package(const std::string& export_file, bool detailed_check) {
    vorn::Record result;
    result.set("file_path", export_file);
    result.set("overall_status", "error");
    return result;
}

}  // namespace ingestor
