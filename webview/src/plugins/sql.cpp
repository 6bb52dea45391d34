/*
 * Lets pages, and the program itself, work with SQLite files in one folder. A load checks the
 * name, may move the file from a former folder, opens it, applies outstanding migrations and only
 * then lists it as open; execute and select need that entry. Page calls run on worker threads over
 * a shared state, while the one-off functions build a temporary state on the caller's thread. Two
 * locks are involved: the state's guards the table of open databases, and each connection's
 * serialises its statements. Errors travel as text and become application errors only in the
 * functions offered to the program.
 */
#include "webview/plugins/sql.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "plugin_support.hpp"
#include "shared_lib/logging/log.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

constexpr std::string_view kSqlName = "sql";
constexpr std::string_view kSqlLogTarget = "webview::plugins::sql";
constexpr std::string_view kScheme = "sqlite:";

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// One open database file. Calls are serialised by its own lock.
class Connection {
public:
    static std::expected<std::unique_ptr<Connection>, std::string> open(const std::filesystem::path& file) {
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // SQLite may hand back a handle even when opening fails. It is wrapped before the result
        // is checked, so it gets closed on every return and can still supply the error text.
        std::unique_ptr<Connection> connection(new Connection(db));
        if (rc != SQLITE_OK) return failure(fmt::format("error opening {}: {}", file.string(), connection->message()));
        // Pages write the SQL: no other database file may be attached (which
        // VACUUM INTO does too), and the schema stays out of their reach.
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) {
            return failure(fmt::format("error opening {}: {}", file.string(), connection->message()));
        }
        // A statement that meets another connection's lock retries for up to 5000 milliseconds
        // before it fails as busy.
        sqlite3_busy_timeout(db, 5000);
        return connection;
    }

    // Also runs for a handle that was never made; closing null does nothing.
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Applies the migrations not yet recorded, in rising version order, and returns just those
    // versions. With 1 and 2 recorded and 3, 1, 2 passed in, it returns 3. Each one commits on its
    // own, so when 3 fails, 1 and 2 stay applied and the next run resumes at 3.
    std::expected<std::vector<std::int64_t>, std::string> migrate(std::span<const Migration> migrations) {
        std::lock_guard lock(mutex_);
        std::vector<const Migration*> ordered;
        for (const auto& m : migrations) ordered.push_back(&m);
        std::ranges::sort(ordered, {}, &Migration::version);
        // After sorting, equal versions are neighbours. Without this check the second of a pair
        // would be skipped as already applied, because the version alone identifies a migration.
        if (std::ranges::adjacent_find(ordered, {}, &Migration::version) != ordered.end()) {
            return failure("two migrations share one version");
        }
        if (auto made = exec("CREATE TABLE IF NOT EXISTS _migrations (version INTEGER PRIMARY KEY, "
                             "description TEXT NOT NULL, installed_on INTEGER NOT NULL)");
            !made) {
            return std::unexpected(made.error());
        }
        std::vector<std::int64_t> applied;
        for (const Migration* m : ordered) {
            // Calls run and not statement, because mutex_ is already held here and cannot be
            // locked twice by one thread.
            auto known = run("SELECT 1 FROM _migrations WHERE version = ?", {m->version}, true);
            if (!known) return std::unexpected(known.error());
            // A row means this version was recorded before. Its SQL is not compared, so editing an
            // applied migration has no effect; a change needs a new version.
            if (!known->empty()) continue;
            if (auto done = apply(*m); !done) {
                return failure(fmt::format("migration {} ({}) failed: {}", m->version, m->description, done.error()));
            }
            shared_lib::logging::info(kSqlLogTarget, "Applied migration {} ({})", m->version, m->description);
            applied.push_back(m->version);
        }
        return applied;
    }

    // One statement with its values bound in order; a select gives its rows
    // as objects, anything else [rows affected, last insert id].
    Reply statement(std::string_view query, const std::vector<nlohmann::json>& values, bool select) {
        // Held until the counters below are read: they belong to the connection, and another call
        // in between would change them.
        std::lock_guard lock(mutex_);
        auto result = run(query, values, select);
        if (!result) return std::unexpected(result.error());
        if (select) return std::move(*result);
        return nlohmann::json::array({sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)});
    }

private:
    explicit Connection(sqlite3* db) : db_(db) {}

    // The handle is null only when SQLite could not allocate it, and then there is nothing to ask
    // for a message.
    std::string message() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

    // Runs text that may hold several statements, as migrations do, unlike run, which takes one
    // and binds values. Result rows are ignored.
    std::expected<void, std::string> exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return {};
        std::string text = error ? error : message();
        // SQLite allocated the message, so it is copied first and then released its way; null is
        // accepted.
        sqlite3_free(error);
        return failure(std::move(text));
    }

    // Runs a migration and its record in one transaction, so a version is never recorded without
    // its changes nor changed without its record. The SQL should therefore not begin or commit a
    // transaction itself.
    std::expected<void, std::string> apply(const Migration& m) {
        // IMMEDIATE takes the write lock at the start, not at the first write. If that fails no
        // transaction is open, so it returns without a rollback.
        if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return begun;
        auto done = exec(m.sql.c_str());
        if (done) {
            const auto now =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            auto recorded = run("INSERT INTO _migrations (version, description, installed_on) VALUES (?, ?, ?)",
                                {m.version, m.description, now}, false);
            if (!recorded) done = std::unexpected(recorded.error());
        }
        if (done) done = exec("COMMIT");
        // Reached after a failed COMMIT too, which can leave the transaction open. The result of
        // the rollback is dropped so that the first error is the one reported.
        if (!done) exec("ROLLBACK");
        return done;
    }

    // Picks the SQLite type from the JSON type; index counts from 1, as SQLite does. Booleans are
    // stored as 1 or 0, so they come back from a select as numbers.
    std::expected<void, std::string> bind(sqlite3_stmt* stmt, int index, const nlohmann::json& value) {
        int rc = SQLITE_OK;
        switch (value.type()) {
            case nlohmann::json::value_t::null: rc = sqlite3_bind_null(stmt, index); break;
            case nlohmann::json::value_t::boolean: rc = sqlite3_bind_int(stmt, index, value.get<bool>() ? 1 : 0); break;
            case nlohmann::json::value_t::number_integer:
                rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
                break;
            // Parsed JSON numbers without a minus sign land here, so this is the usual case for
            // integers. SQLite integers are signed: 9223372036854775807 still fits, and one more
            // is refused because the cast would make it negative.
            case nlohmann::json::value_t::number_unsigned: {
                const auto number = value.get<std::uint64_t>();
                if (number > static_cast<std::uint64_t>(INT64_MAX)) {
                    return failure(fmt::format("value {} is out of range for an integer", number));
                }
                rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(number));
                break;
            }
            case nlohmann::json::value_t::number_float:
                rc = sqlite3_bind_double(stmt, index, value.get<double>());
                break;
            case nlohmann::json::value_t::string: {
                const auto& text = value.get_ref<const std::string&>();
                // The length is passed, so the text needs no terminator. SQLITE_TRANSIENT makes
                // SQLite take its own copy.
                rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            // Arrays and objects are stored as their JSON text, so [1,2] is bound as the five
            // characters "[1,2]". The copy is essential here, because the text is gone at the end
            // of this block.
            default: {
                const auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
        }
        if (rc != SQLITE_OK) return failure(message());
        return {};
    }

    // Turns one cell of the current row into JSON by the type SQLite reports for the value, not by
    // the column's declared type. NULL becomes null.
    static nlohmann::json column(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
            case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
            case SQLITE_TEXT: {
                // The text is fetched before its byte count, so the count belongs to the UTF-8
                // form. Using the count keeps zero bytes inside the text.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
            }
            case SQLITE_BLOB: {
                const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
                // A blob becomes an array of numbers from 0 to 255. An empty one has a null
                // pointer and a count of 0, which gives an empty array.
                return std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(stmt, i));
            }
            default: return nullptr;
        }
    }

    // The query text is compiled as it stands and values only ever bound:
    // nothing a page sends as a value becomes SQL. One statement per call.
    std::expected<nlohmann::json, std::string> run(std::string_view query, const std::vector<nlohmann::json>& values,
                                                   bool rows) {
        sqlite3_stmt* raw = nullptr;
        // Set by the prepare call to the first byte after the first statement.
        const char* tail = nullptr;
        if (sqlite3_prepare_v3(db_, query.data(), static_cast<int>(query.size()), 0, &raw, &tail) != SQLITE_OK) {
            return failure(message());
        }
        Statement stmt(raw, &sqlite3_finalize);
        // Empty text or a mere comment compiles without an error but yields no statement.
        if (!stmt) return failure("the query holds no statement");
        // For "SELECT 1; SELECT 2" the first statement takes 9 of the 18 bytes, and the rest is "
        // SELECT 2".
        const std::string_view rest(tail, static_cast<std::size_t>(query.data() + query.size() - tail));
        sqlite3_stmt* next = nullptr;
        // Compiling the rest lets SQLite itself judge it: spaces or a comment yield no statement
        // and pass, while a second statement or broken text is refused. Nothing has been executed
        // at this point.
        if (sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()), 0, &next, nullptr) != SQLITE_OK ||
            next != nullptr) {
            sqlite3_finalize(next);
            return failure("a query may hold only one statement");
        }
        // This is the highest parameter index, not the number of marks: a query with only ?3 asks
        // for three values. Without the check, missing values would silently count as NULL.
        const int expected = sqlite3_bind_parameter_count(stmt.get());
        if (expected != static_cast<int>(values.size())) {
            return failure(fmt::format("the query takes {} values, {} were given", expected, values.size()));
        }
        for (int i = 0; i < expected; ++i) {
            if (auto bound = bind(stmt.get(), i + 1, values[static_cast<std::size_t>(i)]); !bound) {
                return std::unexpected(bound.error());
            }
        }
        auto out = nlohmann::json::array();
        for (;;) {
            const int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return failure(message());
            // Rows that are not wanted are still stepped over, so the statement runs to its end.
            if (!rows) continue;
            auto row = nlohmann::json::object();
            for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
                // Columns are keyed by name, so of two with the same name the last one stays:
                // "SELECT 1 AS a, 2 AS a" gives {"a":2}. An alias keeps both.
                row[sqlite3_column_name(stmt.get(), i)] = column(stmt.get(), i);
            }
            out.push_back(std::move(row));
        }
        return out;
    }

    sqlite3* db_;
    // Taken by migrate and statement. The private helpers expect it to be held and must not lock
    // it themselves.
    std::mutex mutex_;
};

struct SqlLoadArgs {
    std::string db;
};
// Without a name, the close command closes all open databases.
struct SqlCloseArgs {
    std::optional<std::string> db;
};
struct SqlQueryArgs {
    std::string db;
    std::string query;
    // Wrapped so that a member can be of any JSON type; State::run unwraps them before binding.
    std::vector<AnyJson> values;
};

const shared_lib::json::RecordSpec<SqlLoadArgs>& json_record(std::type_identity<SqlLoadArgs>) {
    static const shared_lib::json::RecordSpec<SqlLoadArgs> spec{"LoadArgs",
                                                                {shared_lib::json::field<&SqlLoadArgs::db>("db")}};
    return spec;
}
const shared_lib::json::RecordSpec<SqlCloseArgs>& json_record(std::type_identity<SqlCloseArgs>) {
    static const shared_lib::json::RecordSpec<SqlCloseArgs> spec{"CloseArgs",
                                                                 {shared_lib::json::field<&SqlCloseArgs::db>("db")}};
    return spec;
}
const shared_lib::json::RecordSpec<SqlQueryArgs>& json_record(std::type_identity<SqlQueryArgs>) {
    static const shared_lib::json::RecordSpec<SqlQueryArgs> spec{
        "QueryArgs",
        {shared_lib::json::field<&SqlQueryArgs::db>("db"), shared_lib::json::field<&SqlQueryArgs::query>("query"),
         shared_lib::json::field<&SqlQueryArgs::values>("values", shared_lib::json::defaulted)}};
    return spec;
}

// Moves a database that an earlier version kept in `former` into `folder`,
// its journal files first and the database itself last: a move cut short is
// finished by the next load, and no empty database is ever opened in its
// place. Nothing moves when `folder` already has one of that name.
std::expected<void, std::string> adopt_former(const std::filesystem::path& former, const std::filesystem::path& folder,
                                              std::string_view file) {
    std::error_code ec;
    // The main file alone decides. After a move cut short behind "app.db-wal", "app.db" is still
    // in the former folder, so the next load comes past this line again.
    if (std::filesystem::exists(folder / file, ec) || !std::filesystem::exists(former / file, ec)) return {};
    for (const std::string_view suffix : {"-journal", "-wal", "-shm", ""}) {
        const auto name = fmt::format("{}{}", file, suffix);
        // Side files exist only at times, and a resumed move finds some of them already gone.
        if (!std::filesystem::exists(former / name, ec)) continue;
        // A rename does not work across file systems. The error then stops the load before a new
        // file could be created in the folder.
        std::filesystem::rename(former / name, folder / name, ec);
        if (ec)
            return failure(
                fmt::format("error moving {} to {}: {}", (former / name).string(), folder.string(), ec.message()));
    }
    shared_lib::logging::info(kSqlLogTarget, "Moved {} from {} to {}", file, former.string(), folder.string());
    return {};
}

// The databases a plugin (or the program's own code) has open, by name, in
// their folder. Calls on one database are serialised by its connection.
struct State {
    std::filesystem::path folder;
    std::optional<std::filesystem::path> former_folder;
    // Keyed by the full address the page sends, such as "sqlite:app.db", not by the bare file
    // name.
    std::map<std::string, std::vector<Migration>, std::less<>> migrations;
    // Guards the table of open databases. A load holds it from the lookup to the insertion,
    // migrations included, so two loads of one name cannot both open the file; other calls wait
    // meanwhile.
    std::mutex mutex;
    // Shared, so that a statement already running keeps its connection alive when the database is
    // closed; the file closes once the last holder lets go.
    std::map<std::string, std::shared_ptr<Connection>, std::less<>> open;

    State(std::filesystem::path f, std::optional<std::filesystem::path> former,
          std::map<std::string, std::vector<Migration>, std::less<>> m)
        : folder(std::move(f)), former_folder(std::move(former)), migrations(std::move(m)) {}

    // Reads the arguments that fit the command and carries it out on the worker's thread. What is
    // neither load nor close is treated as a query, so the caller has to filter out unknown
    // commands first.
    Reply run(const PluginCall& call) {
        if (call.command == "load") {
            auto args = read_args<SqlLoadArgs>(kSqlName, call);
            if (!args) return std::unexpected(args.error());
            return load(args->db);
        }
        if (call.command == "close") {
            auto args = read_args<SqlCloseArgs>(kSqlName, call);
            if (!args) return std::unexpected(args.error());
            std::lock_guard lock(mutex);
            if (args->db) {
                // Erasing reports 0 for a name that is not open, and the page is told so; closing
                // all succeeds even when none are open.
                if (!open.erase(*args->db)) return failure(fmt::format("database {} is not loaded", *args->db));
            } else {
                open.clear();
            }
            return true;
        }
        auto args = read_args<SqlQueryArgs>(kSqlName, call);
        if (!args) return std::unexpected(args.error());
        std::vector<nlohmann::json> values;
        for (auto& v : args->values) values.push_back(std::move(v.value));
        return statement(args->db, args->query, values, call.command == "select");
    }

    // One statement on a loaded database.
    Reply statement(std::string_view db, std::string_view query, const std::vector<nlohmann::json>& values,
                    bool select) {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex);
            const auto found = open.find(db);
            if (found == open.end()) return failure(fmt::format("database {} is not loaded", db));
            // Copied under the lock and used after it is released, so a slow query does not hold
            // up calls on other databases.
            connection = found->second;
        }
        return connection->statement(query, values, select);
    }

    Reply load(const std::string& db) {
        // Files stay in the folder: a plain file name, nothing else.
        const std::string_view file = std::string_view(db).substr(std::min(db.size(), kScheme.size()));
        // "sqlite:app.db" leaves "app.db"; text shorter than the 7 characters of the scheme leaves
        // an empty name and is refused. The length 3 is given because the set includes a zero
        // byte, which would otherwise end it and could cut the name short when the file is opened.
        if (!db.starts_with(kScheme) || file.empty() || file == "." || file == ".." ||
            file.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
            return failure(fmt::format("invalid database address `{}`: expected sqlite:<file name>", db));
        }
        std::lock_guard lock(mutex);
        // Loading twice is harmless: the connection stays and migrations are not run again.
        if (open.contains(db)) return db;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return failure(fmt::format("error creating {}: {}", folder.string(), ec.message()));
        // Only the program's own databases: a page's name must never
        // move another file of the former folder (the program's own).
        if (former_folder && migrations.contains(db)) {
            if (auto adopted = adopt_former(*former_folder, folder, file); !adopted) {
                shared_lib::logging::error(kSqlLogTarget, "{}", adopted.error());
                return std::unexpected(adopted.error());
            }
        }
        auto connection = Connection::open(folder / file);
        if (!connection) return std::unexpected(connection.error());
        // A database without registered migrations opens as it is and gets no _migrations table
        // from here.
        if (const auto m = migrations.find(db); m != migrations.end()) {
            if (auto migrated = (*connection)->migrate(m->second); !migrated) {
                shared_lib::logging::error(kSqlLogTarget, "Migrating {} failed: {}", db, migrated.error());
                return std::unexpected(migrated.error());
            }
        }
        // Comes last, so a database whose migration failed is never usable. Its connection closes
        // on that return, and a later load tries again.
        open.emplace(db, std::move(*connection));
        return db;
    }
};

class SqlPlugin final : public Plugin {
public:
    explicit SqlPlugin(SqlOptions options)
        : state_(std::make_shared<State>(std::move(options.folder), std::move(options.former_folder),
                                         std::move(options.migrations))),
          workers_(workers_or_own(std::move(options.workers))) {}

    std::string_view name() const override { return kSqlName; }

    bool handle(PluginCall call, Responder& responder) override {
        const auto& command = call.command;
        // Must precede the move of the responder below, because a refused command leaves it with
        // the caller.
        if (command != "load" && command != "execute" && command != "select" && command != "close") return false;
        // The job holds the state and the call but not the plugin, so it can finish after the
        // plugin is gone.
        run_blocking(workers_, std::move(responder),
                     [state = state_, call = std::move(call)] { return state->run(call); });
        return true;
    }

private:
    std::shared_ptr<State> state_;
    shared_lib::async::RuntimeHandle workers_;
};

}  // namespace

// Migrates a file without a plugin, on the calling thread, and closes it again on return. The
// result lists the versions applied by this call and is empty when the file was up to date.
shared_lib::AppResult<std::vector<std::int64_t>> migrate_database(const std::filesystem::path& file,
                                                                  std::span<const Migration> migrations) {
    using namespace shared_lib::errors;
    auto connection = Connection::open(file);
    if (!connection) return std::unexpected(application::create_generic_error(ErrorCode::Error, connection.error()));
    auto applied = (*connection)->migrate(migrations);
    if (!applied) return std::unexpected(application::create_generic_error(ErrorCode::Error, applied.error()));
    return std::move(*applied);
}

std::shared_ptr<Plugin> sql_plugin(SqlOptions options) { return std::make_shared<SqlPlugin>(std::move(options)); }

namespace {

// Loads the database into a state of its own, runs one statement and closes it on return. Since it
// goes through load, the name check, the move from the former folder and the migrations apply as
// they do for pages. It blocks the caller.
shared_lib::AppResult<nlohmann::json> run_once(SqlOptions options, const std::string& db, std::string_view query,
                                               const std::vector<nlohmann::json>& values, bool select) {
    using namespace shared_lib::errors;
    State state(std::move(options.folder), std::move(options.former_folder), std::move(options.migrations));
    auto loaded = state.load(db);
    if (!loaded) return std::unexpected(application::create_generic_error(ErrorCode::Error, loaded.error()));
    auto done = state.statement(db, query, values, select);
    if (!done) return std::unexpected(application::create_generic_error(ErrorCode::Error, done.error()));
    return std::move(*done);
}

}  // namespace

shared_lib::AppResult<std::int64_t> execute_once(SqlOptions options, const std::string& db, std::string_view query,
                                                 const std::vector<nlohmann::json>& values) {
    auto done = run_once(std::move(options), db, query, values, false);
    if (!done) return std::unexpected(std::move(done.error()));
    // Without select the result is the pair of rows affected and last insert id; only the first is
    // passed on.
    return (*done)[0].template get<std::int64_t>();
}

shared_lib::AppResult<nlohmann::json> select_once(SqlOptions options, const std::string& db, std::string_view query,
                                                  const std::vector<nlohmann::json>& values) {
    // The result is an array with one object per row, and an empty array when nothing matches.
    return run_once(std::move(options), db, query, values, true);
}

}  // namespace webview::plugins
