// The configuration document, inside a package or as a file of its own: which
// member of a package it is, how a file of it is read, and the check of its
// tables that both kinds of import file get before they are imported.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "vorn/record.h"

namespace ingestor::package {

// The package's configuration document among its member names in archive
// order: the first that contains "config", ends in ".json" and does not
// contain "metadata" (all case-sensitive). Validation checks this member and
// the complete import imports it; nothing else picks one.
std::optional<std::string> choose_config_document(const std::vector<std::string>& member_names);

// Checks a configuration document (parsed, or the skeleton of one streamed:
// StreamedConfig) into `config_data` (the sub-record
// of the validation result, `exists` already set): `tables` present, then
// units, metrics, sources and tags each present with `data` and `row_count`;
// prints one line per table and the closing line. Throws ingestor::Error for
// a `row_count` that cannot be added up (the caller records it as a read
// failure).
void check_config_tables(vorn::Record& config_data, const vorn::Value& document);

}  // namespace ingestor::package
