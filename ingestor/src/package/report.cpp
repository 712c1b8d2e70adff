// The validation report printer.
#include "ingestor/package.h"

namespace ingestor {

void print_validation_report(const vorn::Record& validation_result) {}

}  // namespace ingestor
