/*
 * Checks and stamps the version of stored JSON records, turns nlohmann values into parsed
 * documents, and builds the errors and log lines for records that fail to read or write. The
 * functions share no state. The logging helpers only report; going on or giving up is left to the
 * caller.
 */
#include "app/store/model.hpp"

#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/logging/log.hpp"

namespace app::store::detail {

using shared_lib::AppError;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_generic_error;
namespace json = shared_lib::json;

// Goes through text: the value is written out as JSON and that text is parsed again. finish() is
// checked first, so a failed write comes back as its own error and not as a parse error.
AppResult<json::Document> to_document(const nlohmann::json& value) {
    std::string text;
    json::Writer writer(text);
    json::write_generic(writer, value);
    if (auto ok = writer.finish(); !ok) return std::unexpected(ok.error());
    auto doc = json::Document::parse(text);
    if (!doc) return std::unexpected(doc.error().into_app_error());
    return std::move(*doc);
}

json::ReadStatus read_version(json::Value root) {
    const json::ReadContext ctx;
    if (auto ok = json::expect_object(ctx, root); !ok) return ok;
    // The first `version` member decides: a match returns at once, a wrong type or another value
    // is an error. Other members are skipped, so only a record without the member reaches the
    // error after the loop.
    for (const auto member : root.children()) {
        if (member.key() != "version") continue;
        std::string version;
        if (auto ok = json::read_string(ctx, member, version); !ok) return ok;
        if (version != kLatestVersion) {
            return std::unexpected(
                json::ReadError{fmt::format("unknown variant `{}`, expected `{}`", version, kLatestVersion)});
        }
        return {};
    }
    return std::unexpected(json::ReadError{"missing field `version`"});
}

// The text must be a JSON object: malformed text makes parse throw, and so does setting a key on
// an array or a number. A version already in the record is overwritten.
nlohmann::json wrap_versioned(std::string_view record_text) {
    auto value = nlohmann::json::parse(record_text);
    value["version"] = kLatestVersion;
    return value;
}

void warn_non_fatal(std::string_view name, const json::ReadError& error) {
    shared_lib::logging::warn(kLogTarget, "Non-fatal: {} failed to deserialize: {}", name, error.text());
}

AppError deserialize_error(std::string_view name, const json::ReadError& error) {
    return create_generic_error(ErrorCode::Error, fmt::format("{} failed to deserialize: {}", name, error.text()),
                                std::nullopt, shared_lib::errors::ErrorCause::text(error.text()));
}

AppError serialize_error(std::string_view name, const AppError& cause) {
    return create_generic_error(ErrorCode::Error, fmt::format("{} failed to serialize: {}", name, cause.message()),
                                std::nullopt, cause.as_cause());
}

void log_replaced(std::string_view name) {
    shared_lib::logging::error(kLogTarget,
                               "{}: the stored record could not be read; it is kept under \"{}\" and the "
                               "default takes its place",
                               name, kUnreadableKey);
}

AppError lock_error() { return create_generic_error(ErrorCode::Error, "Failed to get store mutex lock"); }

}  // namespace app::store::detail
