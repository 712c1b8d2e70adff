// Configuration record classes: one record per row of units, metrics,
// sources and tags. Each field keeps the value it was given (text, number,
// boolean, JSON object or list, or null) and reads it back unchanged.
// Records are built from named values:
//     plexan::UnitInfo unit{.unit_id = 1, .unit_name = "kg"};
#pragma once
#include "vorn/record.h"

namespace plexan {

// plexan.units
struct UnitInfo {
    vorn::Value unit_id;
    vorn::Value unit_name;
    vorn::Value unit_symbol;
    vorn::Value unit_type;
    vorn::Value description;
};

// plexan.metrics. data_type and aggregation_method hold their label text.
struct MetricsInfo {
    vorn::Value metric_id;
    vorn::Value metric_name;
    vorn::Value unit_id;
    vorn::Value data_type;
    vorn::Value aggregation_method;
    vorn::Value retention_policy;
    vorn::Value description;
};

// plexan.source. status and protocol hold their label text; the fields are
// assignable after construction.
struct SourceInfo {
    vorn::Value source_id;
    vorn::Value source_name;
    vorn::Value source_type;
    vorn::Value interval_msec;
    vorn::Value status;
    vorn::Value protocol;
    vorn::Value endpoint;
    vorn::Value auth_config;
    vorn::Value conn_policy;
    vorn::Value description;
};

// plexan.tag
struct TagInfo {
    vorn::Value tag_id;
    vorn::Value tag_name;
    vorn::Value metric_id;
    vorn::Value positive_error;
    vorn::Value negative_error;
    vorn::Value source_id;
    vorn::Value source_tagname;
    vorn::Value description;
    vorn::Value is_deleted;
};

}  // namespace plexan
