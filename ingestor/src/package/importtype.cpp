// Import file type detection, the check an import file gets, and the capped
// readers of JSON documents.
#include "ingestor/package.h"
#include "package/jsonstream.h"

namespace ingestor {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string detect_import_type(const std::string& file_path) {
    if (ends_with(file_path, ".zip")) return "complete";
    if (is_config_document(file_path)) return "config_only";
    throw Error("不支持的文件格式: " + file_path);
}

bool is_config_document(const std::string& file_path) { return ends_with(file_path, ".json"); }

vorn::Record validate_import_file(const std::string& path) {
    return is_config_document(path) ? validate_config_document(path) : validate_export_package(path);
}

vorn::Value parse_json_document(std::string_view text) { return package::read_json(package::JsonSource::text(text)); }

vorn::Value read_json_file(const std::string& path) { return package::read_json(package::JsonSource::file(path)); }

}  // namespace ingestor
