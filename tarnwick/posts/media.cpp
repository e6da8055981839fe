// Media of a story: post type, video data and formatted attachments.
//
// Every reader here swallows an Exception its body raises and returns its
// fallback, so one malformed story never stops a parse; an interrupt or an
// exit request still reaches the caller.
#include "posts/media.h"

#include "posts/names.h"
#include "posts/parser.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarnwick::posts {
namespace {

using media::ElementMappings;
using media::get_in;
using media::get_mapping_default;
using media::mapping_under;

Ref ascii_text(const char* s, std::size_t len) {
    // The bytes are decoded as UTF-8; callers here pass only ASCII digits, ':' and " seconds".
    return Ref::checked(PyUnicode_FromStringAndSize(s, Py_ssize_t(len)));
}

// Decimal digits of v at p; returns the end.
char* put_decimal(char* p, char* end, long long v) {
    // No terminating NUL is written; the caller tracks the length through the returned end.
    return std::to_chars(p, end, v).ptr;
}

// v with at least two digits, as format(v, "02d") writes a small non-negative int.
char* put_two_digits(char* p, char* end, long long v) {
    // 7 gives "07"; a negative value, or one of 10 or more, is written as it is, as format gives
    // it.
    if (v >= 0 && v <= 9) *p++ = '0';
    return put_decimal(p, end, v);
}

// f"{whole} seconds" for an exact int.
Ref seconds_text(const PostNames& n, PyObject* whole) {
    // This is the path for ints of any size: str() of the int, followed by the suffix kept in the
    // names.
    Ref digits = Ref::checked(PyObject_Str(whole));
    return Ref::checked(PyUnicode_Concat(digits.get(), n.seconds_suffix));
}

Ref seconds_text(long long whole) {
    static constexpr char suffix[] = " seconds";
    // The first 32 bytes hold the digits and sign of any long long, and the rest fits the suffix
    // without its NUL.
    char buf[32 + sizeof suffix];
    char* p = put_decimal(buf, buf + 32, whole);
    std::memcpy(p, suffix, sizeof suffix - 1);
    // For 45 the text is "45 seconds".
    return ascii_text(buf, std::size_t(p - buf) + sizeof suffix - 1);
}

// f"{v:02d}" for an exact int: a leading zero only for 0 to 9.
Ref two_digit_text(PyObject* v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // -1 can be a real value, so only a pending error means failure.
    if (x == -1 && PyErr_Occurred()) throw_error_set();
    if (!overflow && x >= 0 && x <= 9) {
        const char buf[2] = {'0', char('0' + x)};
        return ascii_text(buf, 2);
    }
    // Values past long long, negatives and values of 10 or more go through str() unpadded.
    return Ref::checked(PyObject_Str(v));
}

// bool(a < b)
bool less_than(PyObject* a, PyObject* b) {
    // The comparison may run Python code and raise; the truth of its result is taken, rather than
    // assuming a bool.
    Ref r = Ref::checked(PyObject_RichCompare(a, b, Py_LT));
    return reading::truthy(r.get());
}

// int(value), taking over the reference.
Ref int_of(Ref value) { return Ref::checked(PyNumber_Long(value.get())); }

// The playing time d (truthy, a number) as "N seconds", "M:SS" or "H:MM:SS".
Ref clock_text(const PostNames& n, PyObject* d) {
    if (PyLong_CheckExact(d)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(d, &overflow);
        if (v == -1 && PyErr_Occurred()) throw_error_set();
        if (!overflow) {
            // Anything under a minute, negatives included, is plain seconds: 45 gives "45 seconds"
            // and -5 gives "-5 seconds".
            if (v < 60) return seconds_text(v);
            char buf[64];
            char* p = buf;
            char* const end = buf + sizeof buf;
            // Under an hour the minutes are not padded: 75 gives "1:15".
            if (v < 3600) {
                p = put_decimal(p, end, v / 60);
            } else {
                p = put_decimal(p, end, v / 3600);
                *p++ = ':';
                // For 3725 this gives hours 1, minutes 3725 % 3600 / 60 = 2 and seconds 5, written
                // as "1:02:05".
                p = put_two_digits(p, end, v % 3600 / 60);
            }
            *p++ = ':';
            p = put_two_digits(p, end, v % 60);
            return ascii_text(buf, std::size_t(p - buf));
        }
    }
    // Floats, big ints and number subclasses: the interpreter's own operators.
    Ref sixty = Ref::checked(PyLong_FromLong(60));
    Ref hour = Ref::checked(PyLong_FromLong(3600));
    // Here d may be a float: 59.9 is under 60, and int() drops the fraction, giving "59 seconds".
    if (less_than(d, sixty.get())) {
        Ref whole = Ref::checked(PyNumber_Long(d));
        return seconds_text(n, whole.get());
    }
    if (less_than(d, hour.get())) {
        // Floor division and remainder, each passed through int(): 75.5 gives minutes 1 and
        // seconds int(15.5) = 15, so "1:15".
        Ref minutes = int_of(Ref::checked(PyNumber_FloorDivide(d, sixty.get())));
        Ref seconds = int_of(Ref::checked(PyNumber_Remainder(d, sixty.get())));
        Ref minutes_digits = Ref::checked(PyObject_Str(minutes.get()));
        Ref seconds_digits = two_digit_text(seconds.get());
        return Ref::checked(PyUnicode_FromFormat("%U:%U", minutes_digits.get(), seconds_digits.get()));
    }
    Ref hours = int_of(Ref::checked(PyNumber_FloorDivide(d, hour.get())));
    Ref within_hour = Ref::checked(PyNumber_Remainder(d, hour.get()));
    Ref minutes = int_of(Ref::checked(PyNumber_FloorDivide(within_hour.get(), sixty.get())));
    // Seconds are taken as d % 60 directly, which equals (d % 3600) % 60 because 3600 is a
    // multiple of 60.
    Ref seconds = int_of(Ref::checked(PyNumber_Remainder(d, sixty.get())));
    Ref hours_digits = Ref::checked(PyObject_Str(hours.get()));
    Ref minutes_digits = two_digit_text(minutes.get());
    Ref seconds_digits = two_digit_text(seconds.get());
    return Ref::checked(
        PyUnicode_FromFormat("%U:%U:%U", hours_digits.get(), minutes_digits.get(), seconds_digits.get()));
}

// f"{int(ms / 1000)} seconds"
Ref milliseconds_text(const PostNames& n, PyObject* ms) {
    if (PyLong_CheckExact(ms)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(ms, &overflow);
        if (v == -1 && PyErr_Occurred()) throw_error_set();
        // Exactly representable: the quotient is rounded once, as int / int is.
        constexpr long long exact = 1LL << 53;
        // Within 2^53 the double holds v exactly, so one rounded division and a truncation toward
        // zero give what int(v / 1000) gives: 90500 ms gives "90 seconds".
        if (!overflow && v <= exact && v >= -exact) return seconds_text((long long)std::trunc(double(v) / 1000.0));
    }
    Ref thousand = Ref::checked(PyLong_FromLong(1000));
    // Floats, larger ints and other numbers use the interpreter's true division; a non-number
    // raises, and reader_extract_video_duration swallows that.
    Ref whole = int_of(Ref::checked(PyNumber_TrueDivide(ms, thousand.get())));
    return seconds_text(n, whole.get());
}

Ref video_duration(const PostNames& n, PyObject* media) {
    Ref d = reading::get(n, media, n.playable_duration);
    // The first source with a value wins: playable_duration only when truthy and a number, then
    // milliseconds, then duration or length_in_second as whole seconds, and None when none has
    // one.
    if (reading::truthy(d.get()) && is_int_or_float(d.get())) return clock_text(n, d.get());
    Ref ms = reading::get(n, media, n.playable_duration_in_ms);
    // The milliseconds value is not type-checked here; milliseconds_text divides whatever it is
    // given.
    if (reading::truthy(ms.get())) return milliseconds_text(n, ms.get());
    Ref x = reading::get(n, media, n.duration);
    if (!reading::truthy(x.get())) x = reading::get(n, media, n.length_in_second);
    if (reading::truthy(x.get())) {
        // This is int() of the value: 12.7 gives "12 seconds", and a value int() cannot take
        // raises.
        Ref whole = Ref::checked(PyNumber_Long(x.get()));
        return seconds_text(n, whole.get());
    }
    return Ref::borrow(Py_None);
}

// The first progressive address that holds ".mp4", or an empty Ref.
Ref progressive_mp4(const PostNames& n, PyObject* media) {
    Ref fragment = get_mapping_default(n, media, n.videoDeliveryResponseFragment);
    // An empty Ref at any step means there is no progressive address, so video_url moves on to its
    // other sources.
    if (!fragment || !is_dict(fragment.get())) return {};
    Ref result = get_mapping_default(n, fragment.get(), n.videoDeliveryResponseResult);
    if (!result || !is_dict(result.get())) return {};
    Ref urls;
    if (PyDict_CheckExact(result.get())) {
        // An exact dict without the key ends the search; any other mapping is read through get()
        // with an empty-list default.
        urls = dict_item(result.get(), n.progressive_urls);
        if (!urls) return {};
    } else {
        urls = reading::get_or_new_list(n, result.get(), n.progressive_urls);
    }
    if (!reading::truthy(urls.get())) return {};
    Ref found;
    reading::for_each_element(urls.get(), [&](PyObject* item) {
        if (!is_dict(item)) return false;
        Ref url = reading::get(n, item, n.progressive_url);
        // Items that are not mappings, lack a truthy url, or whose url lacks the mp4 text are
        // passed over; the walk stops at the first match.
        if (!reading::truthy(url.get()) || !reading::contains(url.get(), n.mp4)) return false;
        found = std::move(url);
        return true;
    });
    return found;
}

Ref video_url(const PostNames& n, PyObject* media) {
    // The order of preference is a progressive mp4, playable_url, the HD and then SD native
    // address, the legacy progressive_url, and otherwise None.
    if (Ref url = progressive_mp4(n, media)) return url;
    Ref url = reading::get(n, media, n.playable_url);
    if (!reading::truthy(url.get())) url = reading::get(n, media, n.browser_native_hd_url);
    if (!reading::truthy(url.get())) url = reading::get(n, media, n.browser_native_sd_url);
    if (reading::truthy(url.get())) return url;
    Ref legacy = reading::get(n, media, n.videoDeliveryLegacyFields);
    if (is_dict(legacy.get())) {
        Ref progressive = reading::get(n, legacy.get(), n.progressive_url);
        if (reading::truthy(progressive.get())) return progressive;
    }
    return Ref::borrow(Py_None);
}

// "reel" in url.lower()
bool names_a_reel(const PostNames& n, PyObject* url) {
    // An exact ASCII str is searched lowercased without making a new string; anything else goes
    // through its own lower() and a containment test.
    if (PyUnicode_CheckExact(url) && PyUnicode_IS_ASCII(url)) return reading::ascii_contains_lowered(url, "reel");
    Ref lowered = Ref::checked(PyObject_CallMethodNoArgs(url, n.lower));
    return reading::contains(lowered.get(), n.reel);
}

// _determine_post_type over `elements` (the list, or the elements read once).
template <class Elements>
PyObject* post_type_of(const PostNames& n, const Elements& elements) {
    // A story with no video attachment stays a Post; an exception inside the walk leaves whatever
    // kind was set before it.
    PyObject* kind = n.Post;
    swallow_exception([&] {
        media::for_each_attachment(n, elements, [&](const ElementMappings& m) {
            if (!media::is_video(n, m)) return false;
            // An empty str is the default, so an attachment without a url still reads as a Video
            // instead of failing.
            Ref empty = Ref::checked(PyUnicode_New(0, 0));
            Ref url = get_in(n, m.attachment.get(), n.url, empty.get());
            // Returning true stops at the first video attachment, so that attachment alone decides
            // between Reel and Video.
            kind = names_a_reel(n, url.get()) ? n.Reel : n.Video;
            return true;
        });
    });
    return kind;
}

// _extract_video_data over `elements`.
template <class Elements>
media::VideoData video_data_of(Parser& p, const Elements& elements) {
    const PostNames& n = p.n;
    // The defaults are 0 views and None for the length and address, and they stay when there is no
    // video attachment.
    media::VideoData video{Ref::checked(PyLong_FromLong(0)), Ref::borrow(Py_None), Ref::borrow(Py_None)};
    swallow_exception([&] {
        media::for_each_attachment(n, elements, [&](const ElementMappings& m) {
            if (!media::is_video(n, m)) return false;
            // The current view count (0) is the default, so a missing view_count reads as 0
            // through extract_number.
            Ref raw_views = get_in(n, m.media.get(), n.view_count, video.view_count.get());
            video.view_count = p.read(Reader::extract_number, {raw_views.get()});
            Ref length = p.read(Reader::extract_video_duration, {m.media.get()});
            // Only truthy results replace the defaults, so a falsy length or address leaves None.
            if (reading::truthy(length.get())) video.video_length = std::move(length);
            Ref url = p.read(Reader::extract_video_url, {m.media.get()});
            if (reading::truthy(url.get())) video.video_url = std::move(url);
            return true;
        });
    });
    return video;
}

// _format_attachments over `elements`; video(key) reads the video data.
template <class Elements, class Video>
Ref formatted_of(const PostNames& n, const Elements& elements, const Video& video) {
    // There is one entry per attachment, photos and videos alike, and the walk never stops early.
    Ref formatted = Ref::checked(PyList_New(0));
    swallow_exception([&] {
        media::for_each_attachment(n, elements, [&](const ElementMappings& m) {
            reading::NewMapping entry;
            entry.set(n.id, get_in(n, m.media.get(), n.id));
            const bool is_video = media::is_video(n, m);
            entry.set(n.type, is_video ? n.Video : n.Photo);
            Ref image = mapping_under(n, m.media.get(), n.image);
            Ref url = get_in(n, image.get(), n.uri);
            // The image's uri is used first, and the photo_image's uri when that is falsy.
            if (!reading::truthy(url.get())) {
                Ref photo_image = mapping_under(n, m.media.get(), n.photo_image);
                url = get_in(n, photo_image.get(), n.uri);
            }
            entry.set(n.url, url);
            if (is_video) {
                // Video entries take their length and address from the story's video data through
                // video(), not from this attachment.
                entry.set(n.video_length, video(n.video_length));
                entry.set(n.video_url, video(n.video_url));
                entry.set(n.attachment_url, get_in(n, m.attachment.get(), n.url));
            } else {
                // Photo entries get only a None video_url, with no video_length or attachment_url
                // key.
                entry.set(n.video_url, Py_None);
            }
            check(PyList_Append(formatted.get(), entry.get()));
            return false;
        });
    });
    return formatted;
}

// A value of decoded JSON: telling whether it is a mapping runs no code.
bool decoded(PyObject* v) {
    const PyTypeObject* t = Py_TYPE(v);
    // Only these exact types, or None, count as decoded; an instance of a subclass does not.
    return t == &PyDict_Type || t == &PyList_Type || t == &PyUnicode_Type || t == &PyLong_Type ||
           t == &PyFloat_Type || t == &PyBool_Type || t == &PyTuple_Type || v == Py_None;
}

// mapping.get(key, {}) read as a mapping (see media::mapping_under), for an
// exact dict or the empty mapping (NULL); false when the value is not decoded JSON.
bool plain_step(PyObject* mapping, PyObject* key, Ref& out) {
    // A NULL mapping stands for the empty mapping, so every key is missing from it.
    Ref v = mapping ? dict_item(mapping, key) : Ref();
    // A value of any other type fails the step, and Attachments::read then returns false.
    if (v && !decoded(v.get())) return false;
    // A missing key, or a decoded value that is not an exact dict, reads as the empty mapping.
    out = v && PyDict_CheckExact(v.get()) ? std::move(v) : Ref();
    return true;
}

}  // namespace

Ref reader_determine_post_type(Parser& p, PyObject* const* args) {
    // args[1] holds the attachments; args[0] is not read.
    return Ref::borrow(post_type_of(p.n, args[1]));
}

Ref reader_extract_video_data(Parser& p, PyObject* const* args) {
    // The three fields read by video_data_of are packed into a new mapping.
    return video_data_of(p, args[0]).mapping(p.n);
}

Ref reader_extract_video_duration(Parser& p, PyObject* const* args) {
    Ref out = Ref::borrow(Py_None);
    // An Exception raised while reading leaves the result as None.
    swallow_exception([&] { out = video_duration(p.n, args[0]); });
    return out;
}

Ref reader_extract_video_url(Parser& p, PyObject* const* args) {
    Ref out = Ref::borrow(Py_None);
    swallow_exception([&] { out = video_url(p.n, args[0]); });
    return out;
}

Ref reader_format_attachments(Parser& p, PyObject* const* args) {
    PyObject* video_data = args[1];
    // video_data is read key by key through the reading get, whatever mapping it is.
    return formatted_of(p.n, args[0], [&](PyObject* key) { return reading::get(p.n, video_data, key); });
}

namespace media {

Ref VideoData::mapping(const PostNames& n) const {
    // The result is a new mapping with view_count, video_length and video_url, in that order.
    reading::NewMapping video;
    video.set(n.view_count, view_count);
    video.set(n.video_length, video_length);
    video.set(n.video_url, video_url);
    return video.release();
}

bool Attachments::read(Parser& p, PyObject* attachments) {
    const PostNames& n = p.n;
    // The elements are cleared first, so a failed read never leaves elements from an earlier one.
    elements.clear();
    // Anything but an exact list returns false, with no elements.
    if (!PyList_CheckExact(attachments)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attachments); ++i) {
        PyObject* element = PyList_GET_ITEM(attachments, i);
        if (!PyDict_CheckExact(element)) {
            if (decoded(element)) continue;  // no mapping: every reader passes it by
            elements.clear();
            return false;
        }
        Ref styles;
        ElementMappings m;
        // The reads go styles, then attachment, then media, each through plain_step: a missing or
        // non-dict level becomes the empty mapping, so m may hold empty Refs.
        if (!plain_step(element, n.styles, styles) || !plain_step(styles.get(), n.attachment, m.attachment) ||
            !plain_step(m.attachment.get(), n.media, m.media)) {
            // One element that is not decoded JSON voids the whole read.
            elements.clear();
            return false;
        }
        elements.push_back(std::move(m));
    }
    // The parser's foreign_calls() is recorded once the whole list has been read.
    foreign_calls = p.foreign_calls();
    return true;
}

// These run the same readers as the Python-facing entry points, but over elements that were read
// only once.
PyObject* post_type(const PostNames& n, const Attachments& attachments) { return post_type_of(n, attachments); }

VideoData video_data(Parser& p, const Attachments& attachments) { return video_data_of(p, attachments); }

Ref formatted(const PostNames& n, const Attachments& attachments, const VideoData& video) {
    return formatted_of(n, attachments, [&](PyObject* key) {
        // formatted_of asks only for video_length and video_url, so any other key reads video_url.
        return Ref::borrow((key == n.video_length ? video.video_length : video.video_url).get());
    });
}

}  // namespace media

}  // namespace tarnwick::posts
