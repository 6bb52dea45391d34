/*
 * Translates the multiplayer link's messages to and from JSON objects that hold a type tag and a
 * data payload. On reading, read_adjacent turns the tag into an index, and the codecs at the end
 * switch on it to parse the payload into the message's variant; on writing, the index of the
 * active alternative picks the tag. Tag tables, switch cases and variant alternatives therefore
 * have to keep one order. Studio states and state changes are parsed by the shared studio readers,
 * the other payloads by the record specs.
 */
#include "app/multiplayer/messages/messages.hpp"

#include <array>
#include <optional>
#include <span>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"

namespace app::multiplayer::messages {

namespace json = shared_lib::json;
using shared_lib::debug::DebugForm;

namespace private_chat {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The type_identity argument carries no data; it lets the overloads for different types
// share one name.
const json::RecordSpec<PrivateChatMessage>& json_record(std::type_identity<PrivateChatMessage>) {
    using R = PrivateChatMessage;
    static const json::RecordSpec<R> spec{"PrivateChatMessage",
                                          {
                                              json::field<&R::client_id>("clientId"),
                                              json::field<&R::created_at>("createdAt"),
                                              json::field<&R::display_name>("displayName"),
                                              json::field<&R::id>("id"),
                                              json::field<&R::text>("text"),
                                          }};
    return spec;
}

const json::RecordSpec<CreatePrivateChatMessagePayload>& json_record(
    std::type_identity<CreatePrivateChatMessagePayload>) {
    using R = CreatePrivateChatMessagePayload;
    static const json::RecordSpec<R> spec{"CreatePrivateChatMessagePayload",
                                          {
                                              json::field<&R::display_name>("displayName"),
                                              json::field<&R::id>("id"),
                                              json::field<&R::text>("text"),
                                          }};
    return spec;
}

// Gives the bare record; the type and data members around it are added by write_adjacent when a
// message goes through a codec.
std::string to_json_text(const PrivateChatMessage& message) {
    std::string out;
    json::Writer w(out);
    json::write(w, message);
    return out;
}

DebugForm debug_form_of(const CreatePrivateChatMessagePayload& payload) {
    auto form = DebugForm::record("CreatePrivateChatMessagePayload");
    form.field("display_name", DebugForm::str(payload.display_name));
    form.field("id", DebugForm::str(payload.id));
    form.field("text", DebugForm::str(payload.text));
    return form;
}

}  // namespace private_chat

namespace remote_command {

const json::RecordSpec<Unmute>& json_record(std::type_identity<Unmute>) {
    static const json::RecordSpec<Unmute> spec{"Unmute",
                                               {
                                                   json::field<&Unmute::audio>("audio"),
                                                   json::field<&Unmute::video>("video"),
                                               }};
    return spec;
}

// A new command needs an entry in this list and a branch in debug_form_of, which reads the command
// as Unmute.
const json::UnionSpec<RemoteCommand>& json_union(std::type_identity<RemoteCommand>) {
    static const json::UnionSpec<RemoteCommand> spec{"RemoteCommand",
                                                     {json::struct_variant<RemoteCommand, Unmute>("unmute", "Unmute")}};
    return spec;
}

const json::RecordSpec<RemoteCommandMessage>& json_record(std::type_identity<RemoteCommandMessage>) {
    using R = RemoteCommandMessage;
    static const json::RecordSpec<R> spec{"RemoteCommandMessage",
                                          {
                                              json::field<&R::from_client_id>("fromClientId"),
                                              json::field<&R::to_client_id>("toClientId", json::null_when_absent),
                                              json::field<&R::command>("command"),
                                          }};
    return spec;
}

void RemoteCommandMessage::serialize(std::string& out) const {
    json::Writer w(out);
    json::write(w, *this);
}

DebugForm debug_form_of(const RemoteCommandMessage& message) {
    // std::get throws std::bad_variant_access for another alternative, so this line holds while
    // Unmute is the one command.
    const auto& unmute = std::get<Unmute>(message.command);
    auto command = DebugForm::record("Unmute");
    command.field("audio", DebugForm::boolean(unmute.audio));
    command.field("video", DebugForm::boolean(unmute.video));
    auto form = DebugForm::record("RemoteCommandMessage");
    form.field("from_client_id", DebugForm::str(message.from_client_id));
    form.field("to_client_id", shared_lib::debug::optional_str(message.to_client_id));
    form.field("command", std::move(command));
    return form;
}

}  // namespace remote_command

namespace {

// Positions are the variant indices of IncomingMessage: privateChatMessageCreated at 2 is parsed
// by case 2 and is written for a value whose index() is 2. Putting a tag in the middle shifts both
// directions.
constexpr std::array<std::string_view, 4> kIncomingTags = {"studioState", "stateChanged", "privateChatMessageCreated",
                                                           "remoteCommand"};
// remoteCommand stands at 2 here and at 3 in the incoming table, so an index has meaning only with
// the table it was found in.
constexpr std::array<std::string_view, 3> kOutgoingTags = {"appendStateChange", "createPrivateChatMessage",
                                                           "remoteCommand"};
// Parallel to kOutgoingTags: the same value.index() picks from both, so they must keep equal
// length and order.
constexpr std::array<std::string_view, 3> kOutgoingNames = {"AppendStateChange", "CreatePrivateChatMessage",
                                                            "RemoteCommand"};

struct Adjacent {
    std::size_t index = 0;
    json::Value data;
};

// {"type": tag, "data": payload} with the members in any order among others.
json::ReadResult<Adjacent> read_adjacent(const json::ReadContext& ctx, json::Value v,
                                         std::span<const std::string_view> tags, std::string_view expecting) {
    if (!v.is_object()) return std::unexpected(ctx.invalid_type(v, expecting));
    // Both members are collected before either is interpreted, since data may come ahead of type.
    // Unrelated members are skipped, but a second type or data is an error.
    std::optional<json::Value> tag;
    std::optional<json::Value> data;
    for (json::Value member : v.children()) {
        const auto key = member.key();
        if (key == "type") {
            if (tag) return std::unexpected(ctx.duplicate_field("type", member.key_end()));
            if (!member.is_string()) return std::unexpected(ctx.invalid_type(member, "variant identifier"));
            tag = member;
        } else if (key == "data") {
            if (data) return std::unexpected(ctx.duplicate_field("data", member.key_end()));
            data = member;
        }
    }
    // The checks run in a fixed order: missing type, unknown tag, missing data. An object with an
    // unknown tag and no data is thus reported as an unknown variant.
    if (!tag) return std::unexpected(ctx.missing_field("type", v.end()));
    Adjacent out;
    const auto name = tag->as_string();
    // The empty loop stops at the match or at tags.size(). With the outgoing tags, remoteCommand
    // stops at 2 and studioState runs on to 3, which is the unknown case.
    for (out.index = 0; out.index < tags.size() && tags[out.index] != name; ++out.index) {}
    if (out.index == tags.size()) return std::unexpected(ctx.unknown_variant(name, tags, tag->end()));
    if (!data) return std::unexpected(ctx.missing_field("data", v.end()));
    out.data = *data;
    return out;
}

// Parses into a local first, so a failure leaves out as it was. Assigning a value of type T then
// selects the alternative of the variant.
template <typename T, typename Variant>
json::ReadStatus read_into(const json::ReadContext& ctx, json::Value v, Variant& out) {
    T value{};
    if (auto ok = json::read(ctx, v, value); !ok) return ok;
    out = std::move(value);
    return {};
}

// The studio reader returns its result instead of filling an argument and takes no ReadContext,
// hence a helper of its own; out changes only on success.
template <typename Variant>
json::ReadStatus read_change(json::Value v, Variant& out) {
    auto change = shared_lib::studio::state::read_state_change(v);
    if (!change) return std::unexpected(std::move(change.error()));
    out = std::move(*change);
    return {};
}

// {"type": tag, "data": the variant's payload}, written in one pass.
template <typename Variant>
void write_adjacent(json::Writer& w, std::string_view tag, const Variant& value) {
    w.begin_object();
    w.key("type");
    w.string(tag);
    w.key("data");
    // The tag is not checked against the active alternative, so a caller has to take both from the
    // same value.
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // A StateChange is written through its value member, which places the change itself
            // directly under data.
            if constexpr (std::is_same_v<T, StateChange>)
                json::write(w, payload.value);
            else
                json::write(w, payload);
        },
        value);
    w.end_object();
}

}  // namespace

std::string_view OutgoingMessage::kind_name() const { return kOutgoingNames[value.index()]; }
std::string_view OutgoingMessage::tag() const { return kOutgoingTags[value.index()]; }

// Wraps the payload's own form in a one-item tuple named by kind_name(). State changes build their
// form themselves; the other payloads go to the debug_form_of overloads above.
DebugForm OutgoingMessage::debug_form() const {
    auto form = DebugForm::tuple(std::string(kind_name()));
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, StateChange>)
                form.item(payload.debug_form());
            else
                form.item(debug_form_of(payload));
        },
        value);
    return form;
}

}  // namespace app::multiplayer::messages

namespace shared_lib::json {

using app::multiplayer::messages::IncomingMessage;
using app::multiplayer::messages::OutgoingMessage;
namespace mm = app::multiplayer::messages;

ReadStatus Codec<IncomingMessage>::read(const ReadContext& ctx, Value v, IncomingMessage& out) {
    auto found = mm::read_adjacent(ctx, v, mm::kIncomingTags, "adjacently tagged enum IncomingMessage");
    if (!found) return std::unexpected(std::move(found.error()));
    const ReadContext content = ctx.buffered();
    switch (found->index) {
        case 0: {
            auto studio = studio::state::read_studio_state(found->data);
            if (!studio) return std::unexpected(std::move(studio.error()));
            out.value = std::move(*studio);
            return {};
        }
        case 1: return mm::read_change(found->data, out.value);
        case 2: return mm::read_into<mm::PrivateChatMessage>(content, found->data, out.value);
        // Index 3, remoteCommand: read_adjacent fails for an unknown tag, so nothing else arrives
        // here. A tag added to the table without its own case would be parsed as a
        // RemoteCommandMessage.
        default: return mm::read_into<mm::RemoteCommandMessage>(content, found->data, out.value);
    }
}

void Codec<IncomingMessage>::write(Writer& w, const IncomingMessage& v) {
    mm::write_adjacent(w, mm::kIncomingTags[v.value.index()], v.value);
}

ReadStatus Codec<OutgoingMessage>::read(const ReadContext& ctx, Value v, OutgoingMessage& out) {
    auto found = mm::read_adjacent(ctx, v, mm::kOutgoingTags, "adjacently tagged enum OutgoingMessage");
    if (!found) return std::unexpected(std::move(found.error()));
    const ReadContext content = ctx.buffered();
    switch (found->index) {
        case 0: return mm::read_change(found->data, out.value);
        case 1: return mm::read_into<mm::CreatePrivateChatMessagePayload>(content, found->data, out.value);
        default: return mm::read_into<mm::RemoteCommandMessage>(content, found->data, out.value);
    }
}

void Codec<OutgoingMessage>::write(Writer& w, const OutgoingMessage& v) { mm::write_adjacent(w, v.tag(), v.value); }

}  // namespace shared_lib::json
