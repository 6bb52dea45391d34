#pragma once

// Element-level steps with which graphs are built by hand: make an element
// with its properties, link a chain, fill a bin, set or sync one element's
// state. Every failure is a logged `AppError` naming the elements involved.
// Stateless; callable from any thread, streaming threads included. Nothing
// is undone on failure: a partly linked chain or partly filled bin stays so.

#include <gst/gst.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"

namespace shared_lib::gst {

// An owned GValue; a copy is a deep copy.
class OwnedValue {
public:
    OwnedValue() = default;
    // Takes over an initialised value; `value` is left zeroed.
    explicit OwnedValue(GValue&& value);
    OwnedValue(OwnedValue&& other) noexcept;
    OwnedValue& operator=(OwnedValue&& other) noexcept;
    OwnedValue(const OwnedValue& other);
    OwnedValue& operator=(const OwnedValue& other);
    ~OwnedValue();

    const GValue* get() const { return &value_; }

private:
    GValue value_ = G_VALUE_INIT;
};

// What one element is made of: a factory and properties set at construction,
// in the order given.
class ElementSpec {
public:
    explicit ElementSpec(std::string factory_name) : factory_(std::move(factory_name)) {}
    explicit ElementSpec(GstElementFactory* factory) : factory_(GstRef<GstElementFactory>::borrow(factory)) {}

    // A typed value; converted to the property's type when GLib can.
    ElementSpec& property(std::string name, OwnedValue value);
    ElementSpec& property(std::string name, const char* value);
    ElementSpec& property(std::string name, const std::string& value) {
        return property(std::move(name), value.c_str());
    }
    ElementSpec& property(std::string name, bool value);
    ElementSpec& property(std::string name, std::int32_t value);
    ElementSpec& property(std::string name, std::uint32_t value);
    ElementSpec& property(std::string name, std::int64_t value);
    ElementSpec& property(std::string name, std::uint64_t value);
    ElementSpec& property(std::string name, double value);
    // Text parsed into the property's type ("NULL" is no structure for a
    // structure-typed property).
    ElementSpec& property_from_str(std::string name, std::string text);

private:
    friend AppResult<GstRef<GstElement>> gst_element(ElementSpec spec);
    struct Property {
        std::string name;
        std::variant<OwnedValue, std::string> value;  // typed, or text to parse
    };
    std::variant<std::string, GstRef<GstElementFactory>> factory_;
    std::vector<Property> properties_;
};

// A new element (owned, NULL state, in no bin).
AppResult<GstRef<GstElement>> gst_element(ElementSpec spec);

// Links each element to the next; fewer than two succeed at once.
AppResult<void> link_elements(std::span<GstElement* const> elements);
inline AppResult<void> link_elements(std::initializer_list<GstElement*> elements) {
    return link_elements(std::span<GstElement* const>(elements.begin(), elements.size()));
}

AppResult<void> add_to_bin(GstBin* bin, std::span<GstElement* const> elements);
inline AppResult<void> add_to_bin(GstBin* bin, std::initializer_list<GstElement*> elements) {
    return add_to_bin(bin, std::span<GstElement* const>(elements.begin(), elements.size()));
}

// Success, an asynchronous change and no-preroll all count as accepted.
AppResult<void> set_gst_element_state(GstElement* element, GstState state);

// Asks an element inside a bin to take its parent's state.
AppResult<void> gst_sync_element_state(GstElement* element);

// A caps value (for a capsfilter's "caps"); takes over the caller's reference.
OwnedValue caps_value(GstCaps* caps);

// A GstValueArray of event types, the value of a quillmoorintersink's "event-types".
OwnedValue event_types_value(std::initializer_list<GstEventType> types);

}  // namespace shared_lib::gst
