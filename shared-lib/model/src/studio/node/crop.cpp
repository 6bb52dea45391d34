/*
 * Gives the crop variant its debug form and its JSON description. Fit, fill and stretch carry no
 * values, while the user and rectangle crops hold four floats and have record specs of their own.
 * A new alternative has to be added both to the switch in debug_form_of and to the union spec.
 */
#include "shared_lib/studio/node/crop.hpp"

#include "shared_lib/json/tagged_union.hpp"

namespace shared_lib::studio::node {

using debug::DebugForm;

// Chooses by position in the variant, so the case numbers depend on the order in which Crop
// declares its alternatives. If that order changed, std::get in cases 2 and 3 would throw on a
// mismatch.
DebugForm debug_form_of(const Crop& crop) {
    switch (crop.index()) {
        case 0: return DebugForm::atom("Fit");
        case 1: return DebugForm::atom("Fill");
        case 2: {
            const auto& u = std::get<UserCrop>(crop);
            auto r = DebugForm::record("UserCrop");
            r.field("left", DebugForm::f32(u.left)).field("right", DebugForm::f32(u.right));
            r.field("top", DebugForm::f32(u.top)).field("bottom", DebugForm::f32(u.bottom));
            // The record is wrapped in a tuple named after the variant, so the type name shows up
            // twice, as a UserCrop item inside UserCrop.
            auto t = DebugForm::tuple("UserCrop");
            t.item(std::move(r));
            return t;
        }
        case 3: {
            const auto& c = std::get<RectCrop>(crop);
            auto r = DebugForm::record("RectCrop");
            r.field("x", DebugForm::f32(c.x)).field("y", DebugForm::f32(c.y));
            r.field("width", DebugForm::f32(c.width)).field("height", DebugForm::f32(c.height));
            // Here the two names differ: the outer tuple is Rect and the record inside it is
            // RectCrop.
            auto t = DebugForm::tuple("Rect");
            t.item(std::move(r));
            return t;
        }
        default: return DebugForm::atom("Stretch");
    }
}

const json::RecordSpec<UserCrop>& json_record(std::type_identity<UserCrop>) {
    // A function-local static is initialised once, even with concurrent first calls, so the
    // returned reference stays valid for later callers.
    static const json::RecordSpec<UserCrop> spec{"UserCrop",
                                                 {
                                                     json::field<&UserCrop::left>("left"),
                                                     json::field<&UserCrop::right>("right"),
                                                     json::field<&UserCrop::top>("top"),
                                                     json::field<&UserCrop::bottom>("bottom"),
                                                 }};
    return spec;
}

const json::RecordSpec<RectCrop>& json_record(std::type_identity<RectCrop>) {
    static const json::RecordSpec<RectCrop> spec{"RectCrop",
                                                 {
                                                     json::field<&RectCrop::x>("x"),
                                                     json::field<&RectCrop::y>("y"),
                                                     json::field<&RectCrop::width>("width"),
                                                     json::field<&RectCrop::height>("height"),
                                                 }};
    return spec;
}

// Ties each alternative to its JSON tag. The tag need not match the type name: RectCrop is tagged
// rect, while its record spec is still called RectCrop.
const json::UnionSpec<Crop>& json_union(std::type_identity<Crop>) {
    static const json::UnionSpec<Crop> spec{"Crop",
                                            {
                                                json::unit_variant<Crop, CropFit>("fit"),
                                                json::unit_variant<Crop, CropFill>("fill"),
                                                json::struct_variant<Crop, UserCrop>("userCrop", "UserCrop"),
                                                json::struct_variant<Crop, RectCrop>("rect", "Rect"),
                                                json::unit_variant<Crop, CropStretch>("stretch"),
                                            }};
    return spec;
}

}  // namespace shared_lib::studio::node
