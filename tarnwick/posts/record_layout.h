// Mappings of a fixed layout, made by copying a template that already holds
// their keys in order: the copy comes at its final size, and filling it
// replaces values in place instead of growing the table key by key, in fewer
// instructions (bench/bench_extract.py --instructions).
#pragma once

#include "posts/names.h"

namespace tarnwick::posts {

struct RecordLayouts {
    // The post record's 27 keys, each holding None but "is_page", which
    // holds the True every record has.
    PyObject* post_record = nullptr;
    // The record's "num_likes_type": "type" holding "Like", "num" holding 0.
    PyObject* likes_type = nullptr;

    // 0, or -1 with an error set.
    int init(const PostNames& n);

    template <class F>
    void each(F&& f) {
        f(post_record);
        f(likes_type);
    }
};

// A new mapping with the keys and values of `layout`, in its order.
Ref new_from_layout(PyObject* layout);

}  // namespace tarnwick::posts
