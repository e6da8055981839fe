// A store of harvests: runs, the latest record of every post and comment,
// and the figures of each post at every run that saw it.
#pragma once

#include "harvest/store/connection.h"

#include <initializer_list>
#include <memory>
#include <string>

namespace tarnwick::harvest {

// Which posts to read back: a page address as given to scrape (None: all),
// and since <= created time < until (window_bound texts; None: open).
struct Selection {
    PyObject* page = Py_None;
    PyObject* since = Py_None;
    PyObject* until = Py_None;
};

class Store {
public:
    // Opens the store at target (str, as --db takes it) and brings its
    // schema to this version; `create` makes a new one where there is none.
    Store(State& st, PyObject* module, PyObject* target, bool create);

    // A new run (pages: the addresses asked for; options: a JSON-able dict
    // without secrets); returns its id.
    long start_run(PyObject* pages, PyObject* options);
    // One reading, in one transaction: every post (a record with a post_id)
    // updates its row and its figures row of this run; every comment (a
    // comment record with a comment_id) its row. Records without an id are
    // left out. Returns how many posts were written.
    Py_ssize_t save_reading(long run, PyObject* page_url, PyObject* posts, PyObject* comments);
    void end_run(long run, int status);

    // The keys the store gives the posts among records (their post_ids as text).
    Ref post_keys(PyObject* records);
    // Takes back what a run stored of the posts keyed so (a set of keys),
    // in one transaction: their figures rows of the run, and their rows
    // where the run made or last wrote them and no run's figures are left.
    void forget_posts(long run, PyObject* post_keys);

    // The ids of the posts stored for a page address.
    Ref known_ids(PyObject* page_url);

    // The latest records newest first, as a harvest sorts them.
    Ref posts(const Selection& selection);
    // One dict per post per run (post_id, seen_at, likes, comments, shares,
    // reactions): posts newest first, each post's runs oldest first.
    Ref figures(const Selection& selection);
    // The comments of the selected posts: posts newest first, each post's
    // comments in the order first stored.
    Ref comments(const Selection& selection);

    Connection& connection() { return *connection_; }
    const Connection& connection() const { return *connection_; }
    int version_found() const { return version_found_; }
    void close() { connection_->close(); }

    template <class F>
    void each(F&& f) {
        connection_->each(f);
    }

private:
    Ref selection_params(const Selection& selection);
    Ref record_text(PyObject* value);
    // A JSON text for a jsonb column: as it is, but on PostgreSQL with the
    // characters jsonb refuses replaced.
    Ref jsonb_safe(PyObject* json_text);
    // A row to save: the lead values, then the record's text. On SQLite its
    // UTF-8 bytes, which the statement casts to text (the JSON is never a
    // str that sqlite3 would encode again); on PostgreSQL the text jsonb
    // takes, and the exact text where that differs (else None). `buffer`:
    // scratch space for the JSON.
    Ref record_row(std::initializer_list<PyObject*> lead, PyObject* record, std::string& buffer);
    Ref decoded(PyObject* text);

    State& st_;
    PyObject* module_;  // borrowed: the module outlives every store it opened
    std::unique_ptr<Connection> connection_;
    int version_found_ = 0;
};

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
Ref utc_now_text();

}  // namespace tarnwick::harvest
