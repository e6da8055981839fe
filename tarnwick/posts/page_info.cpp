// Page information, verification and the sponsored flag.
#include "posts/page_info.h"

#include "posts/media.h"
#include "posts/time_text.h"
#include "posts/names.h"
#include "posts/parser.h"

#include <cstring>
#include <vector>

namespace tarnwick::posts {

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

// Only mappings and lists can hold a badge. Decoded JSON and its subclasses
// are told by their type alone; any other object may still claim to be a
// mapping or list through __class__, and asking it runs its code.
inline bool is_leaf(PyObject* value) {
    if (PyDict_Check(value) || PyList_Check(value)) return false;
    const PyTypeObject* t = Py_TYPE(value);
    return value == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
           t == &PyBool_Type || t == &PyTuple_Type;
}

// The deep search: mappings (their "__typename", their "badge", then each
// value in order) and lists (each item in order), depth first. It runs as a
// loop over an explicit stack of levels, so a deep story costs heap, not C
// stack; each level counts against the interpreter's recursion limit, which
// raises RecursionError past it, as the recursive rule would.
class BadgeSearch {
public:
    explicit BadgeSearch(const PostNames& n) : n_(n) {}
    ~BadgeSearch() {
        for (std::size_t k = 0; k < levels_.size(); ++k) Py_LeaveRecursiveCall();
    }
    BadgeSearch(const BadgeSearch&) = delete;
    BadgeSearch& operator=(const BadgeSearch&) = delete;

    bool search(PyObject* obj) {
        if (enter(obj)) return true;
        while (!levels_.empty()) {
            Ref child;
            if (!next_child(levels_.back(), child)) {
                levels_.pop_back();
                Py_LeaveRecursiveCall();
                continue;
            }
            if (enter(child.get())) return true;
        }
        return false;
    }

private:
    struct Level {
        Ref obj;
        Ref iterator;         // values() of a mapping subclass, or a list subclass's items
        Py_ssize_t pos = 0;   // exact dict: PyDict_Next position; exact list: index
        Py_ssize_t size = 0;  // exact dict: its size when values() began
    };

    void push(PyObject* obj) {
        if (Py_EnterRecursiveCall(kSearchDepth)) throw_error_set();
        try {
            levels_.push_back(Level{Ref::borrow(obj)});
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
    }

    // Looks at obj itself: true when it names the badge. Otherwise a level
    // for its values or items is pushed, if it has any.
    bool enter(PyObject* obj) {
        if (PyDict_CheckExact(obj)) {
            if (PyDict_GET_SIZE(obj) == 0) return false;
            push(obj);
            Ref type_name = dict_item(obj, n_.typename_);
            if (type_name && is_badge_name(type_name.get())) return true;
            Ref badge = dict_item(obj, n_.badge);
            if (badge && is_badge_mapping(badge.get())) return true;
            levels_.back().size = PyDict_GET_SIZE(obj);
            return false;
        }
        if (PyList_CheckExact(obj)) {
            push(obj);
            return false;
        }
        if (is_leaf(obj)) return false;
        if (is_dict(obj)) {
            // A dict subclass: its own get, __contains__, __getitem__ and values().
            push(obj);
            Ref type_name = reading::get(n_, obj, n_.typename_);
            if (is_badge_name(type_name.get())) return true;
            if (reading::contains(obj, n_.badge)) {
                Ref badge = reading::subscript(obj, n_.badge);
                if (is_badge_mapping(badge.get())) return true;
            }
            Ref all = Ref::checked(PyObject_CallMethodNoArgs(obj, n_.values));
            levels_.back().iterator = Ref::checked(PyObject_GetIter(all.get()));
            return false;
        }
        if (is_list(obj)) {
            // A list subclass: its own iteration.
            push(obj);
            levels_.back().iterator = Ref::checked(PyObject_GetIter(obj));
        }
        return false;
    }

    // The next value of the level that may hold a badge; false at its end.
    bool next_child(Level& level, Ref& child) {
        PyObject* obj = level.obj.get();
        if (level.iterator) {
            child = Ref::steal(PyIter_Next(level.iterator.get()));
            if (!child && PyErr_Occurred()) throw_error_set();
            return bool(child);
        }
        if (PyList_CheckExact(obj)) {
            while (level.pos < PyList_GET_SIZE(obj)) {
                PyObject* item = PyList_GET_ITEM(obj, level.pos++);
                if (is_leaf(item)) continue;
                child = Ref::borrow(item);
                return true;
            }
            return false;
        }
        // The values of an exact dict, as its values() iterator gives them.
        if (PyDict_GET_SIZE(obj) != level.size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw_error_set();
        }
        PyObject *key, *value;
        while (PyDict_Next(obj, &level.pos, &key, &value)) {
            if (is_leaf(value)) continue;
            child = Ref::borrow(value);
            return true;
        }
        return false;
    }

    bool is_badge_name(PyObject* value) {
        if (value == n_.verified_badge) return true;
        if (PyUnicode_CheckExact(value)) return same_text(value, n_.verified_badge);
        // Decoded JSON values of other kinds never equal a text, and asking them runs no code.
        if (value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
            PyDict_CheckExact(value) || PyList_CheckExact(value))
            return false;
        Ref held = Ref::borrow(value);
        return reading::equals_text(held.get(), n_.verified_badge);
    }

    // Rare enough to take the careful path: a lookup may compare keys of any kind.
    bool is_badge_mapping(PyObject* badge) {
        if (is_leaf(badge)) return false;
        Ref held = Ref::borrow(badge);
        if (!is_dict(held.get())) return false;
        Ref type_name = reading::get(n_, held.get(), n_.typename_);
        return is_badge_name(type_name.get());
    }

    const PostNames& n_;
    std::vector<Level> levels_;
};

// post → "comet_sections" → "context_layout" → "story" → "comet_sections" →
// "badge", each a mapping, names the verified badge.
bool has_direct_badge(const PostNames& n, PyObject* post) {
    Ref level = get_mapping_default(n, post, n.comet_sections);
    for (PyObject* key : {n.context_layout, n.story, n.comet_sections, n.badge}) {
        if (level && !is_dict(level.get())) return false;
        level = get_mapping_default(n, level.get(), key);
    }
    if (level && !is_dict(level.get())) return false;
    Ref type_name = get_in(n, level.get(), n.typename_);
    return reading::equals_text(type_name.get(), n.verified_badge);
}

// url.split("/")[-1]
Ref last_path_piece(const PostNames& n, PyObject* url) {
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
Ref profile_handle(const PostNames& n, PyObject* profile) {
    Ref username = reading::get(n, profile, n.username);
    if (reading::truthy(username.get())) return username;
    Ref empty = Ref::checked(PyUnicode_New(0, 0));
    Ref url = reading::get(n, profile, n.url, empty.get());
    return last_path_piece(n, url.get());
}

// The profile's own flag: its "is_verified", default False.
Ref stored_verification(const PostNames& n, PyObject* owning_profile) {
    return reading::get(n, owning_profile, n.is_verified, Py_False);
}

}  // namespace

bool has_verified_badge(const PostNames& n, PyObject* obj) { return BadgeSearch(n).search(obj); }

void read_page_info(Parser& p, PyObject* post, const KnownBadge* known, PageInfo& info) {
    const PostNames& n = p.n;
    swallow_exception([&] {
        Ref feedback = get_mapping_default(n, post, n.feedback);
        Ref profile = get_mapping_default(n, feedback.get(), n.owning_profile);
        if (!profile || !reading::truthy(profile.get())) return;
        PyObject* owner = profile.get();
        info.profile_id = reading::get(n, owner, n.id);
        info.profile_handle = profile_handle(n, owner);
        if (known && known->foreign_calls == p.foreign_calls() && p.own(Reader::detect_verification))
            info.is_verified = known->found ? Ref::borrow(Py_True) : stored_verification(n, owner);
        else
            info.is_verified = p.read(Reader::detect_verification, {post, owner});
        Ref subscribers = get_mapping_default(n, owner, n.subscribers);
        Ref count = get_in(n, subscribers.get(), n.count);
        info.followers = p.read(Reader::extract_number, {count.get()});
        info.category = reading::get(n, owner, n.category_name);
        Ref intro = reading::get(n, owner, n.bio);
        if (!reading::truthy(intro.get())) intro = reading::get(n, owner, n.introduction);
        info.intro = std::move(intro);
        Ref picture = get_mapping_default(n, owner, n.profile_picture);
        info.profile_picture = get_in(n, picture.get(), n.uri);
        Ref cover = get_mapping_default(n, owner, n.cover_photo);
        cover = get_mapping_default(n, cover.get(), n.photo);
        cover = get_mapping_default(n, cover.get(), n.image);
        info.cover_photo = get_in(n, cover.get(), n.uri);
        info.website = reading::get(n, owner, n.website);
        info.email = reading::get(n, owner, n.contact_email);
        Ref created = reading::get(n, owner, n.creation_time);
        if (reading::truthy(created.get())) {
            // "Z" means UTC; a time that cannot be converted only loses its key.
            swallow_exception([&] { info.creation_time = utc_time_text(p, created.get(), n.page_time_format); });
        }
    });
}

// The keys of the mapping, in its order, and where PageInfo holds each.
struct InfoKey {
    PyObject* PostNames::*key;
    Ref PageInfo::*value;
};
constexpr InfoKey kInfoKeys[] = {
    {&PostNames::profile_id, &PageInfo::profile_id},
    {&PostNames::profile_handle, &PageInfo::profile_handle},
    {&PostNames::is_verified, &PageInfo::is_verified},
    {&PostNames::followers, &PageInfo::followers},
    {&PostNames::category, &PageInfo::category},
    {&PostNames::intro, &PageInfo::intro},
    {&PostNames::profile_picture, &PageInfo::profile_picture},
    {&PostNames::cover_photo, &PageInfo::cover_photo},
    {&PostNames::website, &PageInfo::website},
    {&PostNames::email, &PageInfo::email},
    {&PostNames::creation_time, &PageInfo::creation_time},
};

Ref PageInfo::get(const PostNames& n, PyObject* key, PyObject* dflt) const {
    for (const InfoKey& k : kInfoKeys)
        if (n.*k.key == key && this->*k.value) return Ref::borrow((this->*k.value).get());
    return Ref::borrow(dflt ? dflt : Py_None);
}

Ref page_info_object(Parser& p, PyObject* post, const KnownBadge* known) {
    PageInfo values;
    read_page_info(p, post, known, values);
    reading::NewMapping info;
    for (const InfoKey& k : kInfoKeys)
        if (values.*k.value) info.set(p.n.*k.key, values.*k.value);
    return info.release();
}

}  // namespace page_info

Ref reader_extract_page_info(Parser& p, PyObject* const* args) { return page_info::page_info_object(p, args[0], nullptr); }

Ref reader_detect_verification(Parser& p, PyObject* const* args) {
    const PostNames& n = p.n;
    PyObject* post = args[0];
    PyObject* owning_profile = args[1];
    Ref verified;
    const bool decided = swallow_exception([&] {
        if (page_info::has_direct_badge(n, post) || page_info::has_verified_badge(n, post)) {
            verified = Ref::borrow(Py_True);
            return;
        }
        verified = page_info::stored_verification(n, owning_profile);
    });
    if (decided) return verified;
    // The stored flag again; if this lookup fails too, its error is the caller's.
    return page_info::stored_verification(n, owning_profile);
}

Ref reader_check_if_sponsored(Parser& p, PyObject* const* args) {
    const PostNames& n = p.n;
    PyObject* post = args[0];
    bool sponsored = false;
    swallow_exception([&] {
        Ref sponsored_data = reading::get(n, post, n.sponsored_data);
        if (reading::truthy(sponsored_data.get())) {
            sponsored = true;
            return;
        }
        Ref sections = get_mapping_default(n, post, n.comet_sections);
        if (sections && !is_dict(sections.get())) return;
        Ref content = get_mapping_default(n, sections.get(), n.content);
        Ref type_name = get_in(n, content.get(), n.typename_);
        sponsored = reading::equals_text(type_name.get(), n.sponsored_strategy);
    });
    return Ref::borrow(sponsored ? Py_True : Py_False);
}

}  // namespace tarnwick::posts
