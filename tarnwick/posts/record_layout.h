// Mappings of a fixed layout, made by copying a template that already holds
// their keys in order: the copy comes at its final size, and filling it
// replaces values in place instead of growing the table key by key, in fewer
// instructions (bench/bench_extract.py --instructions).
#pragma once

#include "posts/names.h"

namespace tarnwick::posts {

struct RecordLayouts {
    PyObject* post_record = nullptr;  // the post record's 27 keys, each holding None

    // 0, or -1 with an error set.
    int init(const PostNames& n);

    template <class F>
    void each(F&& f) {
        f(post_record);
    }
};

// A new mapping with the keys of `layout`, in its order, each holding None.
Ref new_from_layout(PyObject* layout);

}  // namespace tarnwick::posts
