// Errors raised by the importer library.
#pragma once
#include <stdexcept>

namespace ingestor {

// Every failure the importer raises to its caller; what() is the text shown in
// the running log.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A path that names nothing on disk.
class FileNotFoundError : public Error {
public:
    using Error::Error;
};

}  // namespace ingestor
