#pragma once

// The application settings model: the window theme mode, kept in
// app_settings.json in the data directory.

#include "app/store/model.hpp"
#include "shared_lib/json/enumeration.hpp"

namespace app::app_settings {

enum class ThemeModeV1 { Light, Dark, System };
const shared_lib::json::EnumSpec<ThemeModeV1>& json_enum(std::type_identity<ThemeModeV1>);
std::string_view to_string(ThemeModeV1 mode);

struct AppSettingsV1 {
    static constexpr std::string_view kModelName = "app_settings";
    ThemeModeV1 theme_mode = ThemeModeV1::Dark;
    static AppSettingsV1 make_default() { return {}; }
};
const shared_lib::json::RecordSpec<AppSettingsV1>& json_record(std::type_identity<AppSettingsV1>);

class AppSettings {
public:
    explicit AppSettings(const store::DataDir& data_dir);

    // The stored mode; dark when the model cannot be read.
    ThemeModeV1 theme_mode();
    store::Model<AppSettingsV1>& model() { return model_; }

private:
    store::Model<AppSettingsV1> model_;
};

}  // namespace app::app_settings
