// Texts the access layer exposes about itself.
#pragma once

namespace storelink {

// The application package's version text ("2.0.0").
const char* version() noexcept;
// "PostgreSQL数据库工具模块"
const char* description() noexcept;
// Two lines: the description and what the layer provides.
const char* documentation() noexcept;
// Description texts of the three classes.
const char* type_mapper_description() noexcept;
const char* data_formatter_description() noexcept;
const char* connection_description() noexcept;

}  // namespace storelink
