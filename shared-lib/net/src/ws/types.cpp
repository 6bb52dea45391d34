/*
 * Gives the JSON code a table for three message records, pairing the listed members with their
 * keys, and turns a connection status into text. The json_record overloads differ only in their
 * type_identity tag, which picks the record without needing an instance. A table is built on the
 * first call and handed out by reference afterwards; C++ makes that first build safe across
 * threads.
 */
#include "shared_lib/ws/types.hpp"

namespace shared_lib::ws::types {

const json::RecordSpec<ClientIds>& json_record(std::type_identity<ClientIds>) {
    static const json::RecordSpec<ClientIds> spec{
        "ClientIds",
        {
            json::field<&ClientIds::client_id>("clientId"),
            json::field<&ClientIds::client_session_id>("clientSessionId"),
            json::field<&ClientIds::client_id_private_key>("clientIdPrivateKey"),
            json::field<&ClientIds::client_session_id_salt>("clientSessionIdSalt"),
        }};
    return spec;
}

const json::RecordSpec<OutgoingAck>& json_record(std::type_identity<OutgoingAck>) {
    static const json::RecordSpec<OutgoingAck> spec{"OutgoingAck", {json::field<&OutgoingAck::id>("id")}};
    return spec;
}

const json::RecordSpec<IncomingAck>& json_record(std::type_identity<IncomingAck>) {
    static const json::RecordSpec<IncomingAck> spec{"IncomingAck",
                                                    {
                                                        json::field<&IncomingAck::id>("id"),
                                                        json::field<&IncomingAck::success>("success"),
                                                    }};
    return spec;
}

std::string_view debug_text(WebSocketStatus status) {
    switch (status) {
        case WebSocketStatus::Disconnected: return "Disconnected";
        case WebSocketStatus::Connected: return "Connected";
        case WebSocketStatus::Connecting: return "Connecting";
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer.
    return "Disconnected";
}

}  // namespace shared_lib::ws::types
