// Interned strings of the pipeline subsystem (see core/names.h).
#pragma once

#include "core/names.h"

#define TARNWICK_PIPELINE_NAMES(X) \
    X(get, "get")

TARNWICK_NAME_STRUCT(PipelineNames, TARNWICK_PIPELINE_NAMES)
