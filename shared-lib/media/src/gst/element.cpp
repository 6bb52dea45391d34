/*
 * Creates GStreamer elements from a description and turns failures of common element calls into
 * `AppResult` errors. An `ElementSpec` gathers properties as typed values or as text.
 * `gst_element` then finds the factory, fits each value to the type the property declares and
 * creates the element with all of them set. `OwnedValue` carries the typed values and sees that
 * each GValue is released once. The remaining functions link elements, add them to a bin, change
 * their state and build special property values.
 */
#include "shared_lib/gst/element.hpp"

#include "gst/object_name.hpp"

#include <cstring>
#include <utility>

namespace shared_lib::gst {

using errors::ErrorCause;
using errors::application::create_generic_error;

namespace {

// The result holds resources of its own once filled, so the caller must unset it or hand it to an
// `OwnedValue`.
GValue typed(GType type) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, type);
    return v;
}

// The property's value in its declared type, or none when the caller's value
// does not fit it.
bool value_for(GParamSpec* pspec, const std::variant<OwnedValue, std::string>& given, GValue& out) {
    const GType type = G_PARAM_SPEC_VALUE_TYPE(pspec);
    // `out` must arrive zeroed, as GLib refuses to initialise a value twice. From here on it is
    // initialised even when the function returns false, so the caller has to unset it either way.
    g_value_init(&out, type);
    if (const auto* text = std::get_if<std::string>(&given)) {
        // The text "NULL" stands for no structure at all: the freshly initialised value already
        // holds a null one, so nothing is parsed.
        if (type == GST_TYPE_STRUCTURE && *text == "NULL") return true;
        return gst_value_deserialize_with_pspec(&out, text->c_str(), pspec);
    }
    const GValue* value = std::get<OwnedValue>(given).get();
    if (G_VALUE_TYPE(value) == type || g_value_type_compatible(G_VALUE_TYPE(value), type)) {
        g_value_copy(value, &out);
        return true;
    }
    // Values of another type are converted where GLib knows how, such as a signed to an unsigned
    // integer. Where it knows no conversion this is false, and the property counts as refused.
    return g_value_transform(value, &out);
}

}  // namespace

// The bits are taken over as they are and the source is zeroed. Otherwise both sides would release
// the same string or object.
OwnedValue::OwnedValue(GValue&& value) : value_(value) { value = G_VALUE_INIT; }
OwnedValue::OwnedValue(OwnedValue&& other) noexcept : value_(other.value_) { other.value_ = G_VALUE_INIT; }
OwnedValue& OwnedValue::operator=(OwnedValue&& other) noexcept {
    if (this != &other) {
        // The old content is released before it is overwritten. The check against self-assignment
        // keeps this from destroying the very value being moved.
        if (G_IS_VALUE(&value_)) g_value_unset(&value_);
        value_ = other.value_;
        other.value_ = G_VALUE_INIT;
    }
    return *this;
}
OwnedValue::OwnedValue(const OwnedValue& other) {
    // An empty value has no type to initialise with, so its copy stays empty too.
    if (G_IS_VALUE(&other.value_)) {
        g_value_init(&value_, G_VALUE_TYPE(&other.value_));
        g_value_copy(&other.value_, &value_);
    }
}
OwnedValue& OwnedValue::operator=(const OwnedValue& other) {
    // The copy is made in a temporary and then moved in, which leaves the release of the old
    // content to the move assignment.
    if (this != &other) *this = OwnedValue(other);
    return *this;
}
OwnedValue::~OwnedValue() {
    if (G_IS_VALUE(&value_)) g_value_unset(&value_);
}

// Properties are kept in the order they were added, and a repeated name adds a second entry
// instead of replacing the first.
ElementSpec& ElementSpec::property(std::string name, OwnedValue value) {
    properties_.push_back(Property{std::move(name), std::move(value)});
    return *this;
}
// Without this overload a string literal would pick the `bool` one, because a pointer converts to
// `bool` more readily than to `OwnedValue`.
ElementSpec& ElementSpec::property(std::string name, const char* value) {
    GValue v = typed(G_TYPE_STRING);
    g_value_set_string(&v, value);
    return property(std::move(name), OwnedValue(std::move(v)));
}
ElementSpec& ElementSpec::property(std::string name, bool value) {
    GValue v = typed(G_TYPE_BOOLEAN);
    g_value_set_boolean(&v, value);
    return property(std::move(name), OwnedValue(std::move(v)));
}
ElementSpec& ElementSpec::property(std::string name, std::int32_t value) {
    GValue v = typed(G_TYPE_INT);
    g_value_set_int(&v, value);
    return property(std::move(name), OwnedValue(std::move(v)));
}
ElementSpec& ElementSpec::property(std::string name, std::uint32_t value) {
    GValue v = typed(G_TYPE_UINT);
    g_value_set_uint(&v, value);
    return property(std::move(name), OwnedValue(std::move(v)));
}
ElementSpec& ElementSpec::property(std::string name, std::int64_t value) {
    GValue v = typed(G_TYPE_INT64);
    g_value_set_int64(&v, value);
    return property(std::move(name), OwnedValue(std::move(v)));
}
ElementSpec& ElementSpec::property(std::string name, std::uint64_t value) {
    GValue v = typed(G_TYPE_UINT64);
    g_value_set_uint64(&v, value);
    return property(std::move(name), OwnedValue(std::move(v)));
}
ElementSpec& ElementSpec::property(std::string name, double value) {
    GValue v = typed(G_TYPE_DOUBLE);
    g_value_set_double(&v, value);
    return property(std::move(name), OwnedValue(std::move(v)));
}
// The text is kept unparsed, since the property's type is not known until `gst_element` has loaded
// the factory. This suits values such as enum names or caps.
ElementSpec& ElementSpec::property_from_str(std::string name, std::string text) {
    properties_.push_back(Property{std::move(name), std::move(text)});
    return *this;
}

AppResult<GstRef<GstElement>> gst_element(ElementSpec spec) {
    GstRef<GstElementFactory> factory;
    std::string factory_name;
    if (auto* name = std::get_if<std::string>(&spec.factory_)) {
        factory_name = *name;
        factory = GstRef<GstElementFactory>::adopt(gst_element_factory_find(name->c_str()));
        if (!factory) {
            return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to find element factory with name '" +
                                                                              factory_name + "' for creating element"));
        }
    } else {
        factory = std::get<GstRef<GstElementFactory>>(spec.factory_);
        factory_name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory.get()));
    }
    // Loading returns its own reference, possibly to a different object than the one passed in.
    // The code below therefore works with `loaded`, whose element type is known now.
    auto loaded = GstRef<GstPluginFeature>::adopt(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
    if (!loaded) {
        return std::unexpected(create_generic_error(
            ErrorCode::Error, "Failed to load element factory '" + factory_name + "' for creating element"));
    }
    const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded.get()));
    if (type == G_TYPE_INVALID) {
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Failed to create element from factory '" + factory_name + "'"));
    }

    // The class lets properties be looked up before an element exists. The reference keeps it and
    // its property descriptions alive until the matching unref below.
    auto* klass = static_cast<GObjectClass*>(g_type_class_ref(type));
    std::vector<const char*> names;
    // One zeroed slot per property, so the cleanup can tell filled ones from untouched ones. If
    // the second of three is refused, the first two may need releasing and the third is skipped.
    std::vector<GValue> values(spec.properties_.size(), GValue G_VALUE_INIT);
    std::optional<std::string> refused;
    for (std::size_t i = 0; i < spec.properties_.size(); ++i) {
        const auto& p = spec.properties_[i];
        GParamSpec* pspec = g_object_class_find_property(klass, p.name.c_str());
        if (!pspec || !value_for(pspec, p.value, values[i])) {
            refused = p.name;
            // Leaving the loop instead of the function lets the values and the class reference be
            // released before the error is returned.
            break;
        }
        names.push_back(p.name.c_str());
    }
    GstElement* element = nullptr;
    if (!refused) {
        element = gst_element_factory_create_with_properties(
            GST_ELEMENT_FACTORY(loaded.get()), static_cast<guint>(names.size()), names.data(), values.data());
        // A new element starts with a floating reference. Sinking it gives the full reference that
        // the result adopts at the end.
        if (element) gst_object_ref_sink(element);
    }
    for (auto& v : values) {
        if (G_IS_VALUE(&v)) g_value_unset(&v);
    }
    g_type_class_unref(klass);
    if (!refused && !element) {
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Failed to create element from factory '" + factory_name + "'"));
    }
    if (refused) {
        // A property the element lacks, or a value that does not fit it, is a
        // fault of the caller: reported, never a crash.
        return std::unexpected(create_generic_error(
            ErrorCode::Error,
            "Failed to set property '" + *refused + "' for element from factory '" + factory_name + "'"));
    }
    return GstRef<GstElement>::adopt(element);
}

// Links each element to the next and stops at the first pair that fails, leaving earlier links in
// place. The error's id lists the whole chain while its cause names the failing pair. Fewer than
// two elements count as success.
AppResult<void> link_elements(std::span<GstElement* const> elements) {
    if (elements.size() < 2) return {};
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        if (gst_element_link(elements[i], elements[i + 1])) continue;
        std::string id;
        for (auto* e : elements) id += object_name(e) + " -> ";
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Failed to link elements", std::move(id),
                                 ErrorCause::text("Failed to link elements '" + object_name(elements[i]) + "' and '" +
                                                  object_name(elements[i + 1]) + "'")));
    }
    return {};
}

// Stops at the first element the bin refuses. Those added before it stay in the bin, so a caller
// that wants to recover must take them out.
AppResult<void> add_to_bin(GstBin* bin, std::span<GstElement* const> elements) {
    for (auto* e : elements) {
        if (!gst_bin_add(bin, e)) {
            return std::unexpected(
                create_generic_error(ErrorCode::Error, "Failed to add elements to bin", object_name(GST_ELEMENT(bin))));
        }
    }
    return {};
}

AppResult<void> set_gst_element_state(GstElement* element, GstState state) {
    // A change still in progress counts as success, so the element may not have reached the state
    // when this returns.
    if (gst_element_set_state(element, state) == GST_STATE_CHANGE_FAILURE) {
        return std::unexpected(create_generic_error(ErrorCode::Error, "Element failed to change its state"));
    }
    return {};
}

AppResult<void> gst_sync_element_state(GstElement* element) {
    if (!gst_element_sync_state_with_parent(element)) {
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to sync element state",
                                                    object_name(element),
                                                    ErrorCause::text("Failed to sync state with parent")));
    }
    return {};
}

OwnedValue caps_value(GstCaps* caps) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_CAPS);
    // The value takes over the caller's reference to the caps, so the caller must not unref them
    // afterwards.
    g_value_take_boxed(&value, caps);
    return OwnedValue(std::move(value));
}

OwnedValue event_types_value(std::initializer_list<GstEventType> types) {
    GValue array = typed(GST_TYPE_ARRAY);
    for (auto type : types) {
        GValue item = typed(GST_TYPE_EVENT_TYPE);
        g_value_set_enum(&item, type);
        // Appending takes the item's content over, so the item needs no unset of its own.
        gst_value_array_append_and_take_value(&array, &item);
    }
    return OwnedValue(std::move(array));
}

}  // namespace shared_lib::gst
