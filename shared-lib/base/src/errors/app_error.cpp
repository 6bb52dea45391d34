/*
 * Turns an error, made of a kind and an inner part with code, type, message, optional id and
 * optional cause, into debug text, display text and JSON. The create functions fix the kind and
 * type, then go through one builder that logs the error as it is made. An error can also become
 * the cause of another, taking its debug form and display text along.
 */
#include "shared_lib/errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::errors {

using debug::DebugForm;

// These names go into the debug text and into JSON keys and values, so changing one changes what
// readers of either see. A value outside the enumerators falls back to Error.
std::string_view to_string(ErrorCode code) {
    switch (code) {
        case ErrorCode::Timeout: return "Timeout";
        case ErrorCode::Error: return "Error";
        case ErrorCode::NotFound: return "NotFound";
        case ErrorCode::Disconnected: return "Disconnected";
        case ErrorCode::InvalidType: return "InvalidType";
        case ErrorCode::Unsupported: return "Unsupported";
        case ErrorCode::NotImplemented: return "NotImplemented";
    }
    return "Error";
}

std::string_view to_string(ErrorType type) {
    switch (type) {
        case ErrorType::Audio: return "Audio";
        case ErrorType::Graph: return "Graph";
        case ErrorType::Graphics: return "Graphics";
        case ErrorType::Device: return "Device";
        case ErrorType::Application: return "Application";
        case ErrorType::Recorder: return "Recorder";
    }
    return "Application";
}

// Kinds and types are separate lists: Generic exists only as a kind and Application only as a
// type.
std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Audio: return "Audio";
        case ErrorKind::Device: return "Device";
        case ErrorKind::Generic: return "Generic";
        case ErrorKind::Graph: return "Graph";
        case ErrorKind::Graphics: return "Graphics";
        case ErrorKind::Recorder: return "Recorder";
    }
    return "Generic";
}

namespace {

std::string_view prefix(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Audio: return "Audio Error: ";
        case ErrorKind::Device: return "Device Error: ";
        case ErrorKind::Generic: return "Error: ";
        case ErrorKind::Graph: return "Graph Error: ";
        case ErrorKind::Graphics: return "Graphics Error: ";
        case ErrorKind::Recorder: return "Recorder Error: ";
    }
    return "Error: ";
}

// The cause is left out, while a missing id is still written as null, so the object has the same
// four keys each time.
nlohmann::json inner_json(const InnerError& inner) {
    nlohmann::json o = nlohmann::json::object();
    o["errorCode"] = std::string(to_string(inner.error_code));
    o["errorType"] = std::string(to_string(inner.error_type));
    o["id"] = inner.id ? nlohmann::json(*inner.id) : nlohmann::json(nullptr);
    o["message"] = inner.message;
    return o;
}

}  // namespace

// A braced list is evaluated left to right, so the debug form is built from message before message
// is moved away.
ErrorCause ErrorCause::text(std::string message) { return ErrorCause{DebugForm::str(message), std::move(message)}; }

ErrorCause ErrorCause::named(std::string type_name, std::string message) {
    auto form = DebugForm::tuple(std::move(type_name));
    form.item(DebugForm::str(message));
    return ErrorCause{std::move(form), std::move(message)};
}

DebugForm InnerError::debug_form() const {
    auto f = DebugForm::record("InnerError");
    f.field("error_code", DebugForm::atom(std::string(to_string(error_code))));
    f.field("error_type", DebugForm::atom(std::string(to_string(error_type))));
    f.field("message", DebugForm::str(message));
    // error points to an optional, so a null pointer and an empty optional both mean that there is
    // no cause. The pointer has to be tested first.
    f.field("error", error && *error ? DebugForm::some((*error)->debug) : DebugForm::none());
    f.field("id", debug::optional_str(id));
    return f;
}

// Causes compare by display text, not by pointer or debug form. The separate presence test tells
// an error without a cause from one whose cause displays as an empty string.
bool InnerError::operator==(const InnerError& other) const {
    bool causes_equal = (error && *error ? (*error)->display : std::string()) ==
                            (other.error && *other.error ? (*other.error)->display : std::string()) &&
                        static_cast<bool>(error && *error) == static_cast<bool>(other.error && *other.error);
    return error_code == other.error_code && error_type == other.error_type && message == other.message &&
           id == other.id && causes_equal;
}

// A graph error prints as GraphError { inner: InnerError { ... } }. The other kinds use the code
// as the name, as in NotFound(InnerError { ... }).
DebugForm AppError::value_debug_form() const {
    if (kind_ == ErrorKind::Graph) {
        auto f = DebugForm::record("GraphError");
        f.field("inner", inner_.debug_form());
        return f;
    }
    auto f = DebugForm::tuple(std::string(to_string(inner_.error_code)));
    f.item(inner_.debug_form());
    return f;
}

// Adds the kind as an outer layer, for instance Audio(NotFound(InnerError { ... })).
DebugForm AppError::debug_form() const {
    auto f = DebugForm::tuple(std::string(to_string(kind_)));
    f.item(value_debug_form());
    return f;
}

std::string AppError::display() const {
    std::string out(prefix(kind_));
    out += value_debug_form().compact();
    return out;
}

nlohmann::json AppError::into_invoke_error() const {
    nlohmann::json held = nlohmann::json::object();
    // The nesting follows the debug form: {"Audio":{"NotFound":{...}}}, but
    // {"Graph":{"inner":{...}}} for a graph error, whose code then appears only as errorCode
    // inside.
    held[kind_ == ErrorKind::Graph ? "inner" : std::string(to_string(inner_.error_code))] = inner_json(inner_);
    nlohmann::json out = nlohmann::json::object();
    out[std::string(to_string(kind_))] = std::move(held);
    return out;
}

ErrorCause AppError::as_cause() const { return ErrorCause{debug_form(), display()}; }

}  // namespace shared_lib::errors

namespace shared_lib::errors::application {

namespace {

AppError build(ErrorKind kind, ErrorType type, ErrorCode code, std::string_view message, std::optional<std::string> id,
               std::optional<ErrorCause> cause) {
    // The pointer is set even when cause is empty, which is why readers must also test the
    // optional behind it.
    InnerError inner{code, type, std::string(message),
                     std::make_shared<const std::optional<ErrorCause>>(std::move(cause)), std::move(id)};
    AppError err(kind, std::move(inner));
    // Asked first so that the pretty text is not built when the level is off.
    if (logging::enabled(kLogTarget, logging::Level::err)) {
        // The text goes in as an argument, since its braces would be read as placeholders in a
        // format string.
        logging::error(kLogTarget, "{}", err.value_debug_form().pretty());
    }
    return err;
}

}  // namespace

// Only generic and audio errors accept a cause; the other four pass nullopt, so their debug form
// shows error: None.
AppError create_generic_error(ErrorCode code, std::string_view message, std::optional<std::string> id,
                              std::optional<ErrorCause> cause) {
    return build(ErrorKind::Generic, ErrorType::Application, code, message, std::move(id), std::move(cause));
}
AppError create_audio_error(ErrorCode code, std::string_view message, std::optional<std::string> id,
                            std::optional<ErrorCause> cause) {
    return build(ErrorKind::Audio, ErrorType::Audio, code, message, std::move(id), std::move(cause));
}
AppError create_graph_error(ErrorCode code, std::string_view message, std::optional<std::string> id) {
    return build(ErrorKind::Graph, ErrorType::Graph, code, message, std::move(id), std::nullopt);
}
AppError create_graphics_error(ErrorCode code, std::string_view message, std::optional<std::string> id) {
    return build(ErrorKind::Graphics, ErrorType::Graphics, code, message, std::move(id), std::nullopt);
}
AppError create_device_error(ErrorCode code, std::string_view message, std::optional<std::string> id) {
    return build(ErrorKind::Device, ErrorType::Device, code, message, std::move(id), std::nullopt);
}
AppError create_recorder_error(ErrorCode code, std::string_view message, std::optional<std::string> id) {
    return build(ErrorKind::Recorder, ErrorType::Recorder, code, message, std::move(id), std::nullopt);
}

}  // namespace shared_lib::errors::application
