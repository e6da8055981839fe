// Store addresses, read as text: the scheme picks the backend, and the
// password is found where libpq takes one (user:password@, ?password=).
#include "harvest/store/target.h"

#include <string>
#include <string_view>

namespace tarnwick::harvest {
namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:///";
constexpr std::string_view kHidden = "***";

// A file name's bytes that are not UTF-8 come as lone surrogates, and go back as those bytes.
std::string utf8_of(PyObject* text) {
    Ref bytes = Ref::checked(PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape"));
    // The copy is built from the byte count, so it keeps every byte of the encoded text, including
    // any NUL.
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

Ref text_of(std::string_view s) {
    // This undoes utf8_of: bytes that are not valid UTF-8 come back as lone surrogates, so a path
    // read through utf8_of round-trips unchanged.
    return Ref::checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

// The scheme of "word://...", or empty when the text has none.
std::string_view scheme_of(std::string_view text) {
    const std::size_t at = text.find("://");
    // When there is no "://", or nothing before it, there is no scheme, and the caller takes the
    // text as a file path.
    if (at == std::string_view::npos || at == 0) return {};
    for (std::size_t i = 0; i < at; ++i) {
        const char ch = text[i];
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (i > 0 && ((ch >= '0' && ch <= '9') ||
                                                                                         ch == '+' || ch == '-' || ch == '.'));
        if (!ok) return {};
    }
    return text.substr(0, at);
}

// Where the address's password lies: [begin, end) of `text`, none found: begin == npos.
struct Span {
    std::size_t begin = std::string::npos, end = std::string::npos;
};

Span user_password(const std::string& text) {
    const std::size_t start = text.find("://");
    if (start == std::string::npos) return {};
    const std::size_t from = start + 3;
    // The authority runs from just after "://" to the first '/', '?' or '#', or to the end of the
    // text.
    const std::size_t stop = text.find_first_of("/?#", from);
    const std::string_view authority(text.data() + from, (stop == std::string::npos ? text.size() : stop) - from);
    // The last '@' ends the user part, and the first ':' before it starts the password, so in
    // "u:p@q@h" the password is "p@q".
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return {};
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return {};
    // The offsets are into the whole text; "u:@h" gives an empty span with begin == end.
    return {from + colon + 1, from + at};
}

Span query_password(const std::string& text) {
    // Items start after the first '?' and after each '&'; a '#' or the end of the text closes the
    // last one.
    std::size_t at = text.find('?');
    while (at != std::string::npos) {
        const std::size_t item = at + 1;
        std::size_t end = text.find_first_of("&#", item);
        if (end == std::string::npos) end = text.size();
        constexpr std::string_view key = "password=";
        // Only an item that starts exactly with "password=" counts, and the first such item wins;
        // its value runs to the next '&' or '#'.
        if (text.compare(item, key.size(), key) == 0) return {item + key.size(), end};
        at = end < text.size() && text[end] == '&' ? end : std::string::npos;
    }
    return {};
}

}  // namespace

Ref hide_password(PyObject* address) {
    std::string text = utf8_of(address);
    bool changed = false;
    for (Span span : {query_password(text), user_password(text)}) {  // the later one first: offsets stay valid
        if (span.begin == std::string::npos) continue;
        // An empty password span still receives "***", so "u:@h" is shown as "u:***@h".
        text.replace(span.begin, span.end - span.begin, kHidden);
        changed = true;
    }
    // When no password was found, the caller's own object comes back.
    return changed ? text_of(text) : Ref::borrow(address);
}

StoreTarget parse_store_target(State& st, PyObject* given) {
    if (!PyUnicode_Check(given)) {
        PyErr_Format(PyExc_TypeError, "a store's address must be a str, not %.200s", Py_TYPE(given)->tp_name);
        throw_error_set();
    }
    const std::string text = utf8_of(given);
    StoreTarget target;
    const std::string_view scheme = scheme_of(text);
    if (scheme.empty()) {
        // An empty str names nothing, so it is refused rather than taken as a file name.
        if (text.empty()) raise_reason(st.harvest_error, "no store given: name a file or a postgresql:// address");
        target.location = Ref::borrow(given);
        target.shown = Ref::borrow(given);
        return target;
    }
    if (scheme == "sqlite") {
        // A sqlite scheme with fewer than three slashes, or with no path after them, is refused.
        if (text.compare(0, kSqlitePrefix.size(), kSqlitePrefix) != 0 || text.size() == kSqlitePrefix.size())
            raise_reason(st.harvest_error, "%U: a SQLite store is sqlite:///FILE (sqlite:////FILE for an absolute path)",
                         given);
        target.location = text_of(std::string_view(text).substr(kSqlitePrefix.size()));
        target.shown = Ref::borrow(given);
        return target;
    }
    // The hidden form is made before the scheme check, so the error for an unknown scheme never
    // shows the password.
    target.shown = hide_password(given);
    if (scheme != "postgresql" && scheme != "postgres")
        raise_reason(st.harvest_error, "%U is no store address: give a file, sqlite:///FILE or postgresql://...",
                     target.shown.get());
    target.backend = Backend::postgresql;
    // The connection keeps the full address with its password; only shown and the messages go
    // without it.
    target.location = Ref::borrow(given);
    // The user part is tried before the query, and an empty password in one place lets the other
    // place supply it.
    for (Span span : {user_password(text), query_password(text)}) {
        if (span.begin == std::string::npos || span.end == span.begin) continue;
        target.password = text_of(std::string_view(text).substr(span.begin, span.end - span.begin));
        break;
    }
    return target;
}

Ref scrub_password(PyObject* text, const StoreTarget& target) {
    // Without a password the text comes back as the same object.
    if (!target.password) return Ref::borrow(text);
    Ref hidden = text_of(kHidden);
    Ref out = Ref::checked(PyUnicode_Replace(text, target.password.get(), hidden.get(), -1));
    // The password as written in the address may be percent-encoded, so its decoded form is
    // scrubbed too: "p%40s" and "p@s" both become "***".
    Ref decoded = call_method(import_attr("urllib.parse").get(), "unquote", target.password.get());
    // Replacing an empty str would put "***" between every character, so an empty decoded form is
    // skipped.
    if (PyUnicode_GET_LENGTH(decoded.get()) > 0)
        out = Ref::checked(PyUnicode_Replace(out.get(), decoded.get(), hidden.get(), -1));
    return out;
}

}  // namespace tarnwick::harvest
