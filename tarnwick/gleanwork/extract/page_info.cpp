// Page information, verification and the sponsored flag.
#include "extract/page_info.h"

#include "extract/media.h"
#include "extract/time_text.h"
#include "methods.h"

#include <cstring>

namespace tarnwick {

using media::get_in;
using media::get_mapping_default;

namespace page_info {
namespace {

constexpr const char kSearchDepth[] = " while searching a story for a verified badge";

// value == "CometFeedUserVerifiedBadgeStrategy". value is borrowed; it is
// held before any comparison that can run Python code.
bool is_badge_name(const ExtractNames& n, PyObject* value) {
    PyObject* badge = n.verified_badge;
    if (value == badge) return true;
    if (PyUnicode_CheckExact(value)) {
        // Strings are stored in their narrowest kind: equal texts share kind and length.
        const Py_ssize_t len = PyUnicode_GET_LENGTH(value);
        return len == PyUnicode_GET_LENGTH(badge) && PyUnicode_KIND(value) == PyUnicode_KIND(badge) &&
               std::memcmp(PyUnicode_DATA(value), PyUnicode_DATA(badge), std::size_t(len)) == 0;
    }
    Ref held = Ref::borrow(value);
    return reading::equals_text(held.get(), badge);
}

// badge is a mapping and badge.get("__typename") names the verified badge.
bool is_badge_mapping(const ExtractNames& n, PyObject* badge) {
    if (!PyDict_Check(badge)) return false;
    Ref held = Ref::borrow(badge);
    Ref type_name = reading::get(n, held.get(), n.typename_);
    return is_badge_name(n, type_name.get());
}

bool search(const ExtractNames& n, PyObject* obj);

// Only mappings and lists can hold a badge; the rest give False without
// running any code, so they are passed over.
inline bool may_hold_badge(PyObject* value) { return PyDict_Check(value) || PyList_Check(value); }

bool search_exact_dict(const ExtractNames& n, PyObject* obj) {
    RecursionGuard depth(kSearchDepth);
    PyObject* type_name = PyDict_GetItemWithError(obj, n.typename_);  // borrowed
    if (type_name) {
        if (is_badge_name(n, type_name)) return true;
    } else if (PyErr_Occurred()) {
        throw_error_set();
    }
    PyObject* badge = PyDict_GetItemWithError(obj, n.badge);  // borrowed
    if (badge) {
        if (is_badge_mapping(n, badge)) return true;
    } else if (PyErr_Occurred()) {
        throw_error_set();
    }
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!may_hold_badge(value)) continue;
        Ref held = Ref::borrow(value);  // the walk below may run Python code
        if (search(n, held.get())) return true;
        if (PyDict_GET_SIZE(obj) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw_error_set();
        }
    }
    return false;
}

bool search_exact_list(const ExtractNames& n, PyObject* obj) {
    RecursionGuard depth(kSearchDepth);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
        PyObject* item = PyList_GET_ITEM(obj, i);
        if (!may_hold_badge(item)) continue;
        Ref held = Ref::borrow(item);
        if (search(n, held.get())) return true;
    }
    return false;
}

// A dict subclass: its own get, __contains__, __getitem__ and values().
bool search_mapping(const ExtractNames& n, PyObject* obj) {
    RecursionGuard depth(kSearchDepth);
    Ref type_name = reading::get(n, obj, n.typename_);
    if (is_badge_name(n, type_name.get())) return true;
    if (reading::contains(obj, n.badge)) {
        Ref badge = reading::subscript(obj, n.badge);
        if (is_badge_mapping(n, badge.get())) return true;
    }
    Ref values = Ref::checked(PyObject_CallMethodNoArgs(obj, n.values));
    return reading::for_each_element(values.get(), [&](PyObject* value) { return search(n, value); });
}

// A list subclass: its own iteration.
bool search_list(const ExtractNames& n, PyObject* obj) {
    RecursionGuard depth(kSearchDepth);
    return reading::for_each_element(obj, [&](PyObject* item) { return search(n, item); });
}

bool search(const ExtractNames& n, PyObject* obj) {
    if (PyDict_CheckExact(obj)) return search_exact_dict(n, obj);
    if (PyList_CheckExact(obj)) return search_exact_list(n, obj);
    if (PyDict_Check(obj)) return search_mapping(n, obj);
    if (PyList_Check(obj)) return search_list(n, obj);
    return false;
}

// post → "comet_sections" → "context_layout" → "story" → "comet_sections" →
// "badge", each a mapping, names the verified badge.
bool has_direct_badge(const ExtractNames& n, PyObject* post) {
    Ref level = get_mapping_default(n, post, n.comet_sections);
    for (PyObject* key : {n.context_layout, n.story, n.comet_sections, n.badge}) {
        if (level && !PyDict_Check(level.get())) return false;
        level = get_mapping_default(n, level.get(), key);
    }
    if (level && !PyDict_Check(level.get())) return false;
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

bool has_verified_badge(const ExtractNames& n, PyObject* obj) { return search(n, obj); }

}  // namespace page_info

Ref method_extract_page_info(Call& c, PyObject* const* args) {
    const ExtractNames& n = c.st.extract;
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
    const ExtractNames& n = c.st.extract;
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
    const ExtractNames& n = c.st.extract;
    PyObject* post = args[0];
    bool sponsored = false;
    swallow_all([&] {
        Ref sponsored_data = reading::get(n, post, n.sponsored_data);
        if (reading::truthy(sponsored_data.get())) {
            sponsored = true;
            return;
        }
        Ref sections = get_mapping_default(n, post, n.comet_sections);
        if (sections && !PyDict_Check(sections.get())) return;
        Ref content = get_mapping_default(n, sections.get(), n.content);
        Ref type_name = get_in(n, content.get(), n.typename_);
        sponsored = reading::equals_text(type_name.get(), n.sponsored_strategy);
    });
    return Ref::borrow(sponsored ? Py_True : Py_False);
}

}  // namespace tarnwick
