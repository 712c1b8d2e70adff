// The temporary directories of the imports running in this process, so that a
// program asked to stop can remove them (remove_import_temp_dirs).
#pragma once
#include <string>

namespace ingestor::series {

void register_temp_dir(const std::string& path);
void unregister_temp_dir(const std::string& path);

}  // namespace ingestor::series
