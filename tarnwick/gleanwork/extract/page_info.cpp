// Page information, verification and the sponsored flag.
#include "extract/page_info.h"

#include "extract/media.h"
#include "extract/time_text.h"
#include "extract/names.h"
#include "scraper.h"

#include <cstring>

namespace tarnwick {

using media::get_in;
using media::get_mapping_default;

namespace page_info {
namespace {

constexpr const char kSearchDepth[] = " while searching a story for a verified badge";

// Exact str a and b hold the same text. Strings are stored in their narrowest
// kind, so equal texts share kind and length.
inline bool same_text(PyObject* a, PyObject* b) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(a);
    return len == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), std::size_t(len) * PyUnicode_KIND(a)) == 0;
}

// An exact str dict key equals an interned name: what a lookup of the name would
// find. Most keys differ from the name in length, which same_text tests first.
inline bool same_key(PyObject* key, PyObject* name) { return key == name || same_text(key, name); }

// Only mappings and lists can hold a badge. Decoded JSON and its subclasses
// are told by their type alone; any other object may still claim to be a
// mapping or list through __class__, and asking it runs its code.
enum class Kind { leaf, container, unsure };
inline Kind kind_of(PyObject* value) {
    if (PyDict_Check(value) || PyList_Check(value)) return Kind::container;
    const PyTypeObject* t = Py_TYPE(value);
    if (value == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
        t == &PyTuple_Type)
        return Kind::leaf;
    return Kind::unsure;
}

// One level of the walk. Stories are a few dozen levels deep: those levels
// run on the stack's own room; deeper ones enter the interpreter's recursion
// check, which raises RecursionError past its limit.
class Level {
public:
    static constexpr int kUnchecked = 48;
    explicit Level(int& depth) : depth_(depth), checked_(depth >= kUnchecked) {
        if (checked_ && Py_EnterRecursiveCall(kSearchDepth)) throw_error_set();
        ++depth_;
    }
    ~Level() {
        --depth_;
        if (checked_) Py_LeaveRecursiveCall();
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

private:
    int& depth_;
    const bool checked_;
};

// The deep search: mappings (their "__typename", their "badge", then each
// value in order) and lists (each item in order), depth first.
class BadgeSearch {
public:
    explicit BadgeSearch(const ExtractNames& n) : n_(n) {}

    bool search(PyObject* obj) {
        if (PyDict_CheckExact(obj)) return exact_dict(obj);
        if (PyList_CheckExact(obj)) return exact_list(obj);
        const Kind kind = kind_of(obj);
        if (kind == Kind::leaf) return false;
        if (kind == Kind::unsure) ++code_runs_;
        if (reading::is_mapping(obj)) return mapping(obj);
        if (reading::is_list(obj)) return list(obj);
        return false;
    }

private:
    // A container value found by the scan, and the dict position after it.
    struct Child {
        PyObject* value;
        Py_ssize_t next;
    };
    static constexpr int kChildren = 16;

    // The comparisons, counting every path on which Python code may run.
    bool is_badge_name(PyObject* value) {
        if (value == n_.verified_badge) return true;
        if (PyUnicode_CheckExact(value)) return same_text(value, n_.verified_badge);
        // Decoded JSON values of other kinds never equal a text, and asking them runs no code.
        if (value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
            PyDict_CheckExact(value) || PyList_CheckExact(value))
            return false;
        ++code_runs_;
        Ref held = Ref::borrow(value);
        return reading::equals_text(held.get(), n_.verified_badge);
    }

    // Rare enough to take the careful path: a lookup may compare keys of any kind.
    bool is_badge_mapping(PyObject* badge) {
        if (kind_of(badge) == Kind::leaf) return false;
        ++code_runs_;
        Ref held = Ref::borrow(badge);
        if (!reading::is_mapping(held.get())) return false;
        Ref type_name = reading::get(n_, held.get(), n_.typename_);
        return is_badge_name(type_name.get());
    }

    bool exact_dict(PyObject* obj) {
        if (PyDict_GET_SIZE(obj) == 0) return false;
        Level level(depth_);
        // One pass over the entries finds both names and the values to walk
        // into; until Python code may have run, the dict is as scanned and
        // its borrowed values stay valid.
        PyObject* type_name = nullptr;
        PyObject* badge = nullptr;
        Child children[kChildren];
        int count = 0;
        bool more = false;  // containers beyond the buffer: continue from the last one
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            // A key of another kind may compare equal to a name: look the names up.
            if (!PyUnicode_CheckExact(key)) return looked_up_dict(obj);
            if (same_key(key, n_.typename_)) {
                type_name = value;
            } else if (same_key(key, n_.badge)) {
                badge = value;
            }
            const Kind kind = kind_of(value);
            // An object that may run code when asked its class: the careful path.
            if (kind == Kind::unsure) return looked_up_dict(obj);
            if (!more && kind == Kind::container) {
                if (count == kChildren) {
                    more = true;
                } else {
                    children[count++] = {value, pos};
                }
            }
        }
        const unsigned scanned = code_runs_;
        if (type_name && is_badge_name(type_name)) return true;
        if (code_runs_ != scanned) {
            // The comparison ran Python code: "badge" is looked up afresh.
            Ref fresh = dict_item(obj, n_.badge);
            if (fresh && is_badge_mapping(fresh.get())) return true;
        } else if (badge && is_badge_mapping(badge)) {
            return true;
        }
        // values() starts here, at the size the dict now has.
        const Py_ssize_t size = PyDict_GET_SIZE(obj);
        if (code_runs_ != scanned) return values(obj, 0, size);
        for (int i = 0; i < count; ++i) {
            Ref held = Ref::borrow(children[i].value);  // the walk below may run Python code
            if (search(held.get())) return true;
            if (code_runs_ != scanned) {
                check_size(obj, size);
                return values(obj, children[i].next, size);
            }
        }
        return more && values(obj, children[count - 1].next, size);
    }

    // An exact dict with keys other than exact str: its lookups.
    bool looked_up_dict(PyObject* obj) {
        ++code_runs_;
        Ref type_name = dict_item(obj, n_.typename_);
        if (type_name && is_badge_name(type_name.get())) return true;
        Ref badge = dict_item(obj, n_.badge);
        if (badge && is_badge_mapping(badge.get())) return true;
        return values(obj, 0, PyDict_GET_SIZE(obj));
    }

    // The values of an exact dict from position pos on, as its values()
    // iterator, created when the dict had `size` entries, would give them.
    bool values(PyObject* obj, Py_ssize_t pos, Py_ssize_t size) {
        PyObject *key, *value;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            if (kind_of(value) == Kind::leaf) continue;
            Ref held = Ref::borrow(value);
            if (search(held.get())) return true;
            check_size(obj, size);
        }
        return false;
    }

    static void check_size(PyObject* obj, Py_ssize_t size) {
        if (PyDict_GET_SIZE(obj) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw_error_set();
        }
    }

    bool exact_list(PyObject* obj) {
        Level level(depth_);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
            PyObject* item = PyList_GET_ITEM(obj, i);
            if (kind_of(item) == Kind::leaf) continue;
            Ref held = Ref::borrow(item);
            if (search(held.get())) return true;
        }
        return false;
    }

    // A dict subclass: its own get, __contains__, __getitem__ and values().
    bool mapping(PyObject* obj) {
        ++code_runs_;
        Level level(depth_);
        Ref type_name = reading::get(n_, obj, n_.typename_);
        if (is_badge_name(type_name.get())) return true;
        if (reading::contains(obj, n_.badge)) {
            Ref badge = reading::subscript(obj, n_.badge);
            if (is_badge_mapping(badge.get())) return true;
        }
        Ref all = Ref::checked(PyObject_CallMethodNoArgs(obj, n_.values));
        return reading::for_each_element(all.get(), [&](PyObject* value) { return search(value); });
    }

    // A list subclass: its own iteration.
    bool list(PyObject* obj) {
        ++code_runs_;
        Level level(depth_);
        return reading::for_each_element(obj, [&](PyObject* item) { return search(item); });
    }

    const ExtractNames& n_;
    int depth_ = 0;
    // Bumped wherever Python code may run (a subclass's method, a comparison
    // with a value that is not exact str, a lookup among keys of other kinds).
    unsigned code_runs_ = 0;
};

// post → "comet_sections" → "context_layout" → "story" → "comet_sections" →
// "badge", each a mapping, names the verified badge.
bool has_direct_badge(const ExtractNames& n, PyObject* post) {
    Ref level = get_mapping_default(n, post, n.comet_sections);
    for (PyObject* key : {n.context_layout, n.story, n.comet_sections, n.badge}) {
        if (level && !reading::is_mapping(level.get())) return false;
        level = get_mapping_default(n, level.get(), key);
    }
    if (level && !reading::is_mapping(level.get())) return false;
    Ref type_name = get_in(n, level.get(), n.typename_);
    return reading::equals_text(type_name.get(), n.verified_badge);
}

// url.split("/")[-1]
Ref last_path_piece(const ExtractNames& n, PyObject* url) {
    if (PyUnicode_CheckExact(url)) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(url);
        const Py_ssize_t slash = PyUnicode_FindChar(url, '/', 0, len, -1);
        if (slash == -2) throw_error_set();
        if (slash < 0) return Ref::borrow(url);
        return Ref::checked(PyUnicode_Substring(url, slash + 1, len));
    }
    Ref pieces = Ref::checked(PyObject_CallMethodOneArg(url, n.split, n.slash));
    Ref last = Ref::checked(PyLong_FromLong(-1));
    return Ref::checked(PyObject_GetItem(pieces.get(), last.get()));
}

// The username when truthy, else the last piece of the profile's link.
Ref profile_handle(const ExtractNames& n, PyObject* profile) {
    Ref username = reading::get(n, profile, n.username);
    if (reading::truthy(username.get())) return username;
    Ref empty = Ref::checked(PyUnicode_New(0, 0));
    Ref url = reading::get(n, profile, n.url, empty.get());
    return last_path_piece(n, url.get());
}

}  // namespace

bool has_verified_badge(const ExtractNames& n, PyObject* obj) { return BadgeSearch(n).search(obj); }

}  // namespace page_info

Ref method_extract_page_info(Call& c, PyObject* const* args) {
    const ExtractNames& n = extract_names(c.st);
    PyObject* post = args[0];
    reading::NewMapping info;
    swallow_all([&] {
        Ref feedback = get_mapping_default(n, post, n.feedback);
        Ref profile = get_mapping_default(n, feedback.get(), n.owning_profile);
        if (!profile || !reading::truthy(profile.get())) return;
        PyObject* p = profile.get();
        info.set(n.profile_id, reading::get(n, p, n.id));
        info.set(n.profile_handle, page_info::profile_handle(n, p));
        info.set(n.is_verified, c.method(Method::detect_verification, {post, p}));
        Ref subscribers = get_mapping_default(n, p, n.subscribers);
        Ref count = get_in(n, subscribers.get(), n.count);
        info.set(n.followers, c.method(Method::extract_number, {count.get()}));
        info.set(n.category, reading::get(n, p, n.category_name));
        Ref intro = reading::get(n, p, n.bio);
        if (!reading::truthy(intro.get())) intro = reading::get(n, p, n.introduction);
        info.set(n.intro, intro);
        Ref picture = get_mapping_default(n, p, n.profile_picture);
        info.set(n.profile_picture, get_in(n, picture.get(), n.uri));
        Ref cover = get_mapping_default(n, p, n.cover_photo);
        cover = get_mapping_default(n, cover.get(), n.photo);
        cover = get_mapping_default(n, cover.get(), n.image);
        info.set(n.cover_photo, get_in(n, cover.get(), n.uri));
        info.set(n.website, reading::get(n, p, n.website));
        info.set(n.email, reading::get(n, p, n.contact_email));
        Ref created = reading::get(n, p, n.creation_time);
        if (reading::truthy(created.get())) {
            // "Z" means UTC; a time that cannot be converted only loses its key.
            swallow_all([&] { info.set(n.creation_time, utc_time_text(c, created.get(), n.page_time_format)); });
        }
    });
    return info.release();
}

Ref method_detect_verification(Call& c, PyObject* const* args) {
    const ExtractNames& n = extract_names(c.st);
    PyObject* post = args[0];
    PyObject* owning_profile = args[1];
    Ref verified;
    const bool decided = swallow_exception([&] {
        if (page_info::has_direct_badge(n, post) || page_info::has_verified_badge(n, post)) {
            verified = Ref::borrow(Py_True);
            return;
        }
        verified = reading::get(n, owning_profile, n.is_verified, Py_False);
    });
    if (decided) return verified;
    // The stored flag again; if this lookup fails too, its error is the caller's.
    return reading::get(n, owning_profile, n.is_verified, Py_False);
}

Ref method_check_if_sponsored(Call& c, PyObject* const* args) {
    const ExtractNames& n = extract_names(c.st);
    PyObject* post = args[0];
    bool sponsored = false;
    swallow_all([&] {
        Ref sponsored_data = reading::get(n, post, n.sponsored_data);
        if (reading::truthy(sponsored_data.get())) {
            sponsored = true;
            return;
        }
        Ref sections = get_mapping_default(n, post, n.comet_sections);
        if (sections && !reading::is_mapping(sections.get())) return;
        Ref content = get_mapping_default(n, sections.get(), n.content);
        Ref type_name = get_in(n, content.get(), n.typename_);
        sponsored = reading::equals_text(type_name.get(), n.sponsored_strategy);
    });
    return Ref::borrow(sponsored ? Py_True : Py_False);
}

}  // namespace tarnwick
