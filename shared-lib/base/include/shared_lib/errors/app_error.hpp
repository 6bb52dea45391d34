#pragma once

// The one error type of the program. Every fallible operation returns
// `AppResult<T>`; engines send `AppError` back through reply channels; IPC
// commands hand it to the web interface in its JSON form.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared_lib/debug/debug_form.hpp"

namespace shared_lib::errors {

enum class ErrorCode { Timeout, Error, NotFound, Disconnected, InvalidType, Unsupported, NotImplemented };

// `Application` is the error type of the generic kind.
enum class ErrorType { Audio, Graph, Graphics, Device, Application, Recorder };

enum class ErrorKind { Audio, Device, Generic, Graph, Graphics, Recorder };

std::string_view to_string(ErrorCode code);
std::string_view to_string(ErrorType type);
std::string_view to_string(ErrorKind kind);

// The failure underneath an error: shown in the debug form, never sent to
// the web interface. Safe to share between threads (immutable).
struct ErrorCause {
    debug::DebugForm debug;
    std::string display;

    // A cause known only by its text: debug form is the quoted text.
    static ErrorCause text(std::string message);
    // A cause with a type name: `Name("message")`.
    static ErrorCause named(std::string type_name, std::string message);
};

struct InnerError {
    ErrorCode error_code = ErrorCode::Error;
    ErrorType error_type = ErrorType::Application;
    std::string message;
    // The holder always exists; it is empty when there is no cause.
    std::shared_ptr<const std::optional<ErrorCause>> error;
    std::optional<std::string> id;

    debug::DebugForm debug_form() const;
    bool operator==(const InnerError& other) const;
};

class AppError {
public:
    AppError(ErrorKind kind, InnerError inner) : kind_(kind), inner_(std::move(inner)) {}

    ErrorKind kind() const { return kind_; }
    ErrorCode code() const { return inner_.error_code; }
    const InnerError& inner() const { return inner_; }
    const std::string& message() const { return inner_.message; }
    const std::optional<std::string>& id() const { return inner_.id; }
    const std::optional<ErrorCause>& cause() const { return *inner_.error; }

    // `Generic(Error(InnerError { .. }))`, or `Graph(GraphError { inner: .. })`.
    debug::DebugForm debug_form() const;
    // The form that the constructors log: the kind's own value, without the
    // kind wrapper (`Error(InnerError { .. })`, `GraphError { inner: .. }`).
    debug::DebugForm value_debug_form() const;
    // "Error: Error(InnerError { .. })", "Graph Error: GraphError { .. }", ...
    std::string display() const;
    // The object the web interface receives: {"Generic": {"Error": {errorCode,
    // errorType, id, message}}}; keys sorted; the cause is never written.
    nlohmann::json into_invoke_error() const;
    // A cause that wraps this error (its debug form and display text).
    ErrorCause as_cause() const;

    bool operator==(const AppError& other) const { return kind_ == other.kind_ && inner_ == other.inner_; }

private:
    ErrorKind kind_;
    InnerError inner_;
};

template <typename T>
using AppResult = std::expected<T, AppError>;

using Unexpected = std::unexpected<AppError>;

}  // namespace shared_lib::errors

// One constructor per kind; each logs the error once, at level error, under
// the target `shared_lib::errors::application`, in its pretty debug form.
namespace shared_lib::errors::application {

inline constexpr std::string_view kLogTarget = "shared_lib::errors::application";

AppError create_generic_error(ErrorCode code, std::string_view message, std::optional<std::string> id = std::nullopt,
                              std::optional<ErrorCause> cause = std::nullopt);
AppError create_audio_error(ErrorCode code, std::string_view message, std::optional<std::string> id = std::nullopt,
                            std::optional<ErrorCause> cause = std::nullopt);
AppError create_graph_error(ErrorCode code, std::string_view message, std::optional<std::string> id = std::nullopt);
AppError create_graphics_error(ErrorCode code, std::string_view message, std::optional<std::string> id = std::nullopt);
AppError create_device_error(ErrorCode code, std::string_view message, std::optional<std::string> id = std::nullopt);
AppError create_recorder_error(ErrorCode code, std::string_view message, std::optional<std::string> id = std::nullopt);

}  // namespace shared_lib::errors::application

namespace shared_lib {
using errors::AppError;
using errors::AppResult;
using errors::ErrorCode;
}  // namespace shared_lib
