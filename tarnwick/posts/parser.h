// The post parser both modules run: the story nodes of decoded GraphQL
// documents become post records. Its readers are the class's methods of the
// same names. The class runs them through a Host, which honours a subclass's
// overrides and the module-level names a user may rebind; the harvest runs
// them with none, as the parser's own readers over the modules as imported.
#pragma once

#include "core/guard.h"
#include "posts/names.h"
#include "posts/record_layout.h"
#include "posts/story_walk.h"

#include <cstdint>
#include <initializer_list>

namespace tarnwick::posts {

// The readers, each the class's method "_<id>".
#define TARNWICK_POST_READERS(X)          \
    X(extract_post_data)                  \
    X(extract_reactions_breakdown)        \
    X(extract_hashtags)                   \
    X(determine_post_type)                \
    X(extract_video_data)                 \
    X(extract_video_duration)             \
    X(extract_video_url)                  \
    X(extract_page_info)                  \
    X(detect_verification)                \
    X(check_if_sponsored)                 \
    X(format_attachments)                 \
    X(extract_text_from_comet_sections)   \
    X(get_ufi_feedback)                   \
    X(extract_number)

enum class Reader : int {
#define TARNWICK_READER_ENUM(id) id,
    TARNWICK_POST_READERS(TARNWICK_READER_ENUM)
#undef TARNWICK_READER_ENUM
};
#define TARNWICK_READER_ONE(id) +1
inline constexpr int kReaderCount = 0 TARNWICK_POST_READERS(TARNWICK_READER_ONE);
static_assert(kReaderCount <= 32, "Parser keeps one bit a reader");
#undef TARNWICK_READER_ONE

// What a module keeps for the parser: its names, the record layout, and the
// objects of `datetime` and `re` as the import bound them, which the fast
// paths compare against.
struct PostState {
    PostNames n;
    RecordLayouts layouts;
    PyObject* datetime_class = nullptr;  // datetime.datetime
    PyObject* utc = nullptr;             // datetime.timezone.utc
    PyObject* re_module = nullptr;       // re
    PyObject* findall = nullptr;         // re.findall

    // Interns the names and makes the layouts: 0, or -1 with an error set.
    int init();
    // Imports `datetime` and `re`, once: a module that may never parse does
    // not pay for them at its own import (bench/bench_command.py).
    void import_modules();

    template <class F>
    void each(F&& f) {
        n.each(f);
        layouts.each(f);
        f(datetime_class);
        f(utc);
        f(re_module);
        f(findall);
    }
};

// Who runs the readers when they may be someone else's: the class.
class Host {
public:
    // Whether self.<reader> is the parser's own reader now.
    virtual bool own(Reader r) = 0;
    // Whether the answers own() gave for the readers of `readers` (bit r:
    // reader r) still hold, though code may have run since.
    virtual bool still_own(std::uint32_t readers) = 0;
    // self.<reader>(*args), when it is not.
    virtual Ref call(Reader r, std::initializer_list<PyObject*> args) = 0;
    // A module-level name, looked up now.
    virtual Ref global(PyObject* name) = 0;

protected:
    ~Host() = default;
};

// One run of the parser: a call of one reader from outside, and every reader
// it calls.
class Parser {
public:
    explicit Parser(const PostState& st, Host* host = nullptr) noexcept : st(st), n(st.n), host_(host) {}
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    const PostState& st;
    const PostNames& n;
    WalkRoom walk_room;  // the story walk's stacks, for every story of the run

    // Whether the reader is the parser's own (always, without a host).
    bool own(Reader r) {
        if (!host_) return true;
        const std::uint32_t bit = std::uint32_t(1) << int(r);
        if (plain_ && plain_at_ == foreign_calls_ && (known_ & bit)) return owned_ & bit;
        const bool answer = host_->own(r);
        if (plain_ && plain_at_ == foreign_calls_) {
            known_ |= bit;
            if (answer) owned_ |= bit;
        }
        return answer;
    }

    // While the story being read is plain decoded JSON (its walk found
    // nothing else) and nothing foreign has run since, reading it runs no
    // code: the host's answers to own() hold, and are asked once a parse,
    // the host telling at each such story whether they still hold
    // (bench/bench_extract.py --instructions).
    void begin_plain_story() {
        if (host_ && !(known_ && plain_at_ == foreign_calls_ && host_->still_own(known_))) known_ = owned_ = 0;
        plain_ = true;
        plain_at_ = foreign_calls_;
    }
    void end_story() { plain_ = false; }

    // self.<reader>(*args): the parser's own body, or the host's call.
    Ref read(Reader r, std::initializer_list<PyObject*> args);

    // The module-level `datetime` / `re`: the host's, or the imported ones.
    Ref datetime() { return host_ ? host_->global(n.str_datetime) : Ref::borrow(st.datetime_class); }
    Ref re() { return host_ ? host_->global(n.str_re) : Ref::borrow(st.re_module); }

    // How many times this run has handed control to code other than the
    // parser's own readers: an override, or a module-level name that no
    // longer holds what the import bound. While the count stands, what a
    // reader found in plain decoded JSON (exact dicts, lists and scalars)
    // still holds: nothing has run that could change it.
    std::uint64_t foreign_calls() const { return foreign_calls_; }
    void count_foreign_call() { ++foreign_calls_; }

private:
    Host* const host_;
    std::uint64_t foreign_calls_ = 0;
    bool plain_ = false;
    std::uint64_t plain_at_ = 0;
    std::uint32_t known_ = 0, owned_ = 0;  // bit r: reader r's answer is kept, and it is the parser's own
};

// The parser's own body of each reader: args holds its parameters, in order.
#define TARNWICK_READER_DECLARE(id) Ref reader_##id(Parser& p, PyObject* const* args);
TARNWICK_POST_READERS(TARNWICK_READER_DECLARE)
#undef TARNWICK_READER_DECLARE

// The parser's own body of reader r.
Ref run_own(Parser& p, Reader r, PyObject* const* args);

// The records of the story nodes of `documents` (the decoded documents of
// one response, in order: a timeline page's edges, a streamed segment's
// node), each appended to `records` by the extract_post_data reader. A
// document that cannot be read raises, and the rest of the list is not read.
void read_documents(Parser& p, PyObject* documents, PyObject* records, SignalCheck& signals);

}  // namespace tarnwick::posts
