// Interned strings of the pipeline subsystem (see core/names.h).
#pragma once

#include "core/names.h"

#define TARNWICK_PIPELINE_NAMES(X) \
    X(round, "round")              \
    X(min, "min")                  \
    X(max, "max")                  \
    X(step, "step")                \
    X(num_posts, "num_posts")

TARNWICK_NAME_STRUCT(PipelineNames, TARNWICK_PIPELINE_NAMES)

namespace tarnwick {
struct SharedState;
// These names in the module state (state.cpp).
const PipelineNames& pipeline_names(const SharedState& st);
}  // namespace tarnwick
