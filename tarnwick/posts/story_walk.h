// One walk over a story node that answers both of its whole-story searches:
// the message search over its "comet_sections" and the deep search for a
// verified badge. Run one by one, each walked the story again.
#pragma once

#include "core/ref.h"
#include "posts/names.h"

#include <cstddef>
#include <vector>

namespace tarnwick::posts {

struct StoryFindings {
    Ref text;                     // what _extract_text_from_comet_sections(post.get("comet_sections", {})) returns
    bool verified_badge = false;  // what the deep search of _detect_verification finds in post
};

// Walks post, an exact dict, once, depth first, and fills `found`. Decides
// by type alone and runs no Python code. False, with nothing set, when that
// is not enough: the story holds a key that is not a str, or a value that is
// not a dict, list, str, int, float, bool or None (a subclass included), or
// lies deeper than the interpreter's recursion limit lets a search go. The
// searches then run one by one, as they always did.
// `room`: the walk's stacks, kept from story to story so that a parse
// allocates them once (bench/bench_extract.py --instructions).
struct WalkRoom {
    struct Level {
        std::size_t begin, next, end;  // its mappings and lists: children[begin, end)
        bool list;                     // a list: its mappings may hold the message themselves
        bool text;                     // the message search is deciding this level's answer
        bool text_root;                // the story's "comet_sections", where the search starts
    };
    std::vector<PyObject*> children;  // borrowed: nothing runs that could change the story
    std::vector<Level> levels;
};
bool walk_story(const PostNames& n, PyObject* post, StoryFindings& found, WalkRoom& room);

}  // namespace tarnwick::posts
