// The store's SQL, once per dialect where the two differ. Parameters are
// written `?`; the PostgreSQL connection turns them into psycopg's `%s`.
// Times are UTC, written as "YYYY-MM-DDTHH:MM:SSZ": SQLite keeps that text,
// PostgreSQL reads it into timestamptz. Records are kept as the exact JSON
// text the tool wrote (export gives back the same bytes); PostgreSQL adds a
// jsonb column made from it for queries. jsonb refuses a NUL and a lone
// surrogate, which a post's text may hold: there record_text has U+FFFD in
// their place and record_exact keeps the exact text (NULL where the two agree).
#pragma once

namespace tarnwick::harvest::store_sql {

// The version this tool writes; a store's version is in store_info.
constexpr int kSchemaVersion = 4;

// Steps from version N-1 to N, in order: kSteps[0] makes version 1. A new
// version adds a step; a store is upgraded by the steps it lacks.
struct Step {
    const char* const* statements;
    int count;
};

#define TARNWICK_SQL_STEP(name) Step{name, static_cast<int>(sizeof name / sizeof name[0])}

// ---- SQLite

constexpr const char* kSqliteVersion1[] = {
    "CREATE TABLE runs ("
    " run_id INTEGER PRIMARY KEY,"
    " started_at TEXT NOT NULL,"
    " ended_at TEXT,"
    " pages TEXT NOT NULL,"
    " options TEXT NOT NULL,"
    " exit_status INTEGER,"
    " tool_version TEXT NOT NULL)",
    "CREATE TABLE posts ("
    " seq INTEGER PRIMARY KEY,"
    " post_id TEXT NOT NULL UNIQUE,"
    " page_url TEXT NOT NULL,"
    " created_time TEXT,"
    " first_run INTEGER NOT NULL REFERENCES runs (run_id),"
    " last_run INTEGER NOT NULL REFERENCES runs (run_id),"
    " record TEXT NOT NULL)",
    "CREATE INDEX posts_by_page ON posts (page_url, created_time)",
    "CREATE TABLE figures ("
    " post_id TEXT NOT NULL REFERENCES posts (post_id),"
    " run_id INTEGER NOT NULL REFERENCES runs (run_id),"
    " seen_at TEXT NOT NULL,"
    " likes INTEGER,"
    " comments INTEGER,"
    " shares INTEGER,"
    " reactions TEXT,"
    " PRIMARY KEY (post_id, run_id))",
};

constexpr const char* kSqliteVersion2[] = {
    "CREATE TABLE comments ("
    " seq INTEGER PRIMARY KEY,"
    " comment_id TEXT NOT NULL UNIQUE,"
    " post_id TEXT NOT NULL,"
    " parent_id TEXT,"
    " created_time TEXT,"
    " first_run INTEGER NOT NULL REFERENCES runs (run_id),"
    " last_run INTEGER NOT NULL REFERENCES runs (run_id),"
    " record TEXT NOT NULL)",
    "CREATE INDEX comments_by_post ON comments (post_id)",
};

// Posts by page keyed by the page alone, so that a reading's posts go at the
// end of their page's entries (the row ids grow) instead of among older posts
// of the same times: SQLite rebalances an index leaf with its neighbours on
// each insert that overflows it, and the created-time key made each commit
// write three or four such leaves (bench/bench_store.py: 2 pages fewer per
// reading). The export's window reads the page's rows and compares there.
constexpr const char* kSqliteVersion4[] = {
    "DROP INDEX IF EXISTS posts_by_page",
    "CREATE INDEX posts_by_page ON posts (page_url)",
};

// SQLite's text holds every record as written: version 3 changes nothing there.
constexpr Step kSqliteSteps[] = {TARNWICK_SQL_STEP(kSqliteVersion1), TARNWICK_SQL_STEP(kSqliteVersion2),
                                 Step{nullptr, 0}, TARNWICK_SQL_STEP(kSqliteVersion4)};

// ---- PostgreSQL

constexpr const char* kPostgresVersion1[] = {
    "CREATE TABLE runs ("
    " run_id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " started_at TIMESTAMPTZ NOT NULL,"
    " ended_at TIMESTAMPTZ,"
    " pages JSONB NOT NULL,"
    " options JSONB NOT NULL,"
    " exit_status INTEGER,"
    " tool_version TEXT NOT NULL)",
    // created_time is compared as text, byte by byte as SQLite does.
    "CREATE TABLE posts ("
    " seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " post_id TEXT NOT NULL UNIQUE,"
    " page_url TEXT NOT NULL,"
    " created_time TEXT COLLATE \"C\","
    " first_run BIGINT NOT NULL REFERENCES runs (run_id),"
    " last_run BIGINT NOT NULL REFERENCES runs (run_id),"
    " record_text TEXT NOT NULL,"
    " record JSONB GENERATED ALWAYS AS (record_text::jsonb) STORED)",
    "CREATE INDEX posts_by_page ON posts (page_url, created_time)",
    // json, not jsonb: the breakdown keeps its key order, as the record does.
    "CREATE TABLE figures ("
    " post_id TEXT NOT NULL REFERENCES posts (post_id),"
    " run_id BIGINT NOT NULL REFERENCES runs (run_id),"
    " seen_at TIMESTAMPTZ NOT NULL,"
    " likes BIGINT,"
    " comments BIGINT,"
    " shares BIGINT,"
    " reactions JSON,"
    " PRIMARY KEY (post_id, run_id))",
};

constexpr const char* kPostgresVersion2[] = {
    "CREATE TABLE comments ("
    " seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " comment_id TEXT NOT NULL UNIQUE,"
    " post_id TEXT NOT NULL,"
    " parent_id TEXT,"
    " created_time TEXT COLLATE \"C\","
    " first_run BIGINT NOT NULL REFERENCES runs (run_id),"
    " last_run BIGINT NOT NULL REFERENCES runs (run_id),"
    " record_text TEXT NOT NULL,"
    " record JSONB GENERATED ALWAYS AS (record_text::jsonb) STORED)",
    "CREATE INDEX comments_by_post ON comments (post_id)",
};

constexpr const char* kPostgresVersion3[] = {
    "ALTER TABLE posts ADD COLUMN record_exact TEXT",
    "ALTER TABLE comments ADD COLUMN record_exact TEXT",
};

// A PostgreSQL B-tree splits a full page in two and leaves its neighbours be:
// version 4 changes nothing there.
constexpr Step kPostgresSteps[] = {TARNWICK_SQL_STEP(kPostgresVersion1), TARNWICK_SQL_STEP(kPostgresVersion2),
                                   TARNWICK_SQL_STEP(kPostgresVersion3), Step{nullptr, 0}};

#undef TARNWICK_SQL_STEP

static_assert(sizeof kSqliteSteps / sizeof kSqliteSteps[0] == kSchemaVersion);
static_assert(sizeof kPostgresSteps / sizeof kPostgresSteps[0] == kSchemaVersion);

// ---- Statements

// Which posts an export takes: the page (NULL: all), then since <= created
// time < until (NULL: open), compared as text as the harvest's window does.
#define TARNWICK_SQL_SELECTED(p)                                            \
    " WHERE (CAST(? AS TEXT) IS NULL OR " p "page_url = ?)"                  \
    " AND (CAST(? AS TEXT) IS NULL OR " p "created_time >= ?)"               \
    " AND (CAST(? AS TEXT) IS NULL OR " p "created_time < ?)"

// Newest first as the harvest sorts (no time: the oldest), then as stored.
#define TARNWICK_SQL_NEWEST_FIRST " ORDER BY COALESCE(p.created_time, '') DESC, p.seq"

// Statements both dialects take as they stand: name, text.
#define TARNWICK_STORE_SHARED_STATEMENTS(X)                                                                   \
    X(commit, "COMMIT")                                                                                       \
    X(rollback, "ROLLBACK")                                                                                   \
    X(create_info, "CREATE TABLE store_info (schema_version INTEGER NOT NULL)")                               \
    X(insert_info, "INSERT INTO store_info (schema_version) VALUES (0)")                                      \
    X(read_version, "SELECT schema_version FROM store_info")                                                  \
    X(set_version, "UPDATE store_info SET schema_version = ?")                                                \
    X(start_run,                                                                                              \
      "INSERT INTO runs (started_at, pages, options, tool_version) VALUES (?, ?, ?, ?) RETURNING run_id")     \
    X(end_run, "UPDATE runs SET ended_at = ?, exit_status = ? WHERE run_id = ?")                              \
    X(save_figures,                                                                                           \
      "INSERT INTO figures (post_id, run_id, seen_at, likes, comments, shares, reactions)"                    \
      " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (post_id, run_id) DO UPDATE SET seen_at = excluded.seen_at," \
      " likes = excluded.likes, comments = excluded.comments, shares = excluded.shares,"                      \
      " reactions = excluded.reactions")                                                                      \
    X(known_ids, "SELECT post_id FROM posts WHERE page_url = ?")                                              \
    /* A post a run stored but did not keep: its figures of the run, then its row once no run's are left  \
       (a run that made or last wrote it: a post stored before keeps its figures, so its row). */           \
    X(forget_figures, "DELETE FROM figures WHERE run_id = ? AND post_id = ?")                                 \
    X(forget_post,                                                                                            \
      "DELETE FROM posts WHERE post_id = ? AND (first_run = ? OR last_run = ?)"                               \
      " AND NOT EXISTS (SELECT 1 FROM figures f WHERE f.post_id = posts.post_id)")

// Statements each dialect writes its own way: name, SQLite, PostgreSQL.
#define TARNWICK_STORE_DIALECT_STATEMENTS(X)                                                                  \
    X(begin_write, "BEGIN IMMEDIATE", "BEGIN")                                                                \
    /* Two tools creating one store at once: the second waits, then finds it made. */                         \
    X(schema_lock, nullptr, "SELECT pg_advisory_xact_lock(7450190317)")                                       \
    X(tables, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'", \
      "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")               \
    X(save_post,                                                                                              \
      "INSERT INTO posts (post_id, page_url, created_time, first_run, last_run, record)"                      \
      " VALUES (?, ?, ?, ?, ?, CAST(? AS TEXT)) ON CONFLICT (post_id) DO UPDATE SET"                          \
      " page_url = excluded.page_url, created_time = excluded.created_time, last_run = excluded.last_run,"    \
      " record = excluded.record",                                                                            \
      "INSERT INTO posts (post_id, page_url, created_time, first_run, last_run, record_text, record_exact)"   \
      " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (post_id) DO UPDATE SET page_url = excluded.page_url,"       \
      " created_time = excluded.created_time, last_run = excluded.last_run,"                                  \
      " record_text = excluded.record_text, record_exact = excluded.record_exact")                            \
    X(save_comment,                                                                                           \
      "INSERT INTO comments (comment_id, post_id, parent_id, created_time, first_run, last_run, record)"      \
      " VALUES (?, ?, ?, ?, ?, ?, CAST(? AS TEXT)) ON CONFLICT (comment_id) DO UPDATE SET"                    \
      " post_id = excluded.post_id, parent_id = excluded.parent_id, created_time = excluded.created_time,"    \
      " last_run = excluded.last_run, record = excluded.record",                                              \
      "INSERT INTO comments (comment_id, post_id, parent_id, created_time, first_run, last_run, record_text," \
      " record_exact) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (comment_id) DO UPDATE SET"                 \
      " post_id = excluded.post_id, parent_id = excluded.parent_id, created_time = excluded.created_time,"    \
      " last_run = excluded.last_run, record_text = excluded.record_text, record_exact = excluded.record_exact") \
    X(select_posts, "SELECT p.record FROM posts p" TARNWICK_SQL_SELECTED("p.") " ORDER BY p.seq",             \
      "SELECT COALESCE(p.record_exact, p.record_text) FROM posts p" TARNWICK_SQL_SELECTED("p.") " ORDER BY p.seq") \
    X(select_figures,                                                                                         \
      "SELECT f.post_id, f.seen_at, f.likes, f.comments, f.shares, f.reactions"                               \
      " FROM figures f JOIN posts p ON p.post_id = f.post_id" TARNWICK_SQL_SELECTED("p.")                     \
          TARNWICK_SQL_NEWEST_FIRST ", f.run_id",                                                             \
      "SELECT f.post_id, to_char(f.seen_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),"            \
      " f.likes, f.comments, f.shares, f.reactions::text"                                                     \
      " FROM figures f JOIN posts p ON p.post_id = f.post_id" TARNWICK_SQL_SELECTED("p.")                     \
          TARNWICK_SQL_NEWEST_FIRST ", f.run_id")                                                             \
    X(select_comments,                                                                                        \
      "SELECT c.record FROM comments c JOIN posts p ON p.post_id = c.post_id" TARNWICK_SQL_SELECTED("p.")     \
          TARNWICK_SQL_NEWEST_FIRST ", c.seq",                                                                \
      "SELECT COALESCE(c.record_exact, c.record_text) FROM comments c JOIN posts p ON p.post_id = c.post_id"  \
          TARNWICK_SQL_SELECTED("p.") TARNWICK_SQL_NEWEST_FIRST ", c.seq")

enum class Statement {
#define TARNWICK_SQL_SHARED_ENUM(name, text) name,
#define TARNWICK_SQL_DIALECT_ENUM(name, sqlite, postgres) name,
    TARNWICK_STORE_SHARED_STATEMENTS(TARNWICK_SQL_SHARED_ENUM)
    TARNWICK_STORE_DIALECT_STATEMENTS(TARNWICK_SQL_DIALECT_ENUM)
#undef TARNWICK_SQL_SHARED_ENUM
#undef TARNWICK_SQL_DIALECT_ENUM
    count
};

// The text of each statement in one dialect, by Statement; nullptr where the
// dialect has no such statement.
inline constexpr const char* kSqlite[] = {
#define TARNWICK_SQL_SHARED_TEXT(name, text) text,
#define TARNWICK_SQL_SQLITE_TEXT(name, sqlite, postgres) sqlite,
    TARNWICK_STORE_SHARED_STATEMENTS(TARNWICK_SQL_SHARED_TEXT)
    TARNWICK_STORE_DIALECT_STATEMENTS(TARNWICK_SQL_SQLITE_TEXT)
#undef TARNWICK_SQL_SQLITE_TEXT
};
inline constexpr const char* kPostgres[] = {
#define TARNWICK_SQL_POSTGRES_TEXT(name, sqlite, postgres) postgres,
    TARNWICK_STORE_SHARED_STATEMENTS(TARNWICK_SQL_SHARED_TEXT)
    TARNWICK_STORE_DIALECT_STATEMENTS(TARNWICK_SQL_POSTGRES_TEXT)
#undef TARNWICK_SQL_POSTGRES_TEXT
#undef TARNWICK_SQL_SHARED_TEXT
};
static_assert(sizeof kSqlite / sizeof kSqlite[0] == static_cast<int>(Statement::count));
static_assert(sizeof kPostgres / sizeof kPostgres[0] == static_cast<int>(Statement::count));

}  // namespace tarnwick::harvest::store_sql
