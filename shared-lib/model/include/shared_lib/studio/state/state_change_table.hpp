#pragma once

// The one table of the 67 kinds of studio change, in wire order (the
// position is the variant index that the wire reader's tag table and the
// writer share). Every per-kind piece of code — the records, their debug
// form, the apply dispatch, the wire reader and writer — is generated from
// it by defining three macros and expanding the table:
//
//   STRUCT(Name, "wireTag", fields...)   a kind with fields
//   UNIT(Name, "wireTag")                a kind without fields
//   F(Type, member, "jsonKey")           one field, in declaration order
//
// Field types name no template with a comma (see the aliases in
// state_change.hpp), so each F(...) is one macro argument. Inside STRUCT the
// record's type is reachable as `Name`, so F can build member pointers when
// STRUCT opens a scope with `using Self = Name;`.
//
// On the wire, `renameClient.headline` and `setClientAvatar.url` are written
// as null when absent; every other absent optional field is left out.

// clang-format off
#define QUILLMOOR_STATE_CHANGES(STRUCT, UNIT, F)                                                                  \
    STRUCT(AddBanner, "addBanner", F(source::BannerSource, banner, "banner"))                                      \
    STRUCT(AddClient, "addClient", F(Client, client, "client"))                                                    \
    STRUCT(RenameClient, "renameClient", F(std::string, id, "id") F(std::string, key, "key")                       \
           F(std::string, name, "name") F(OptString, headline, "headline"))                                        \
    STRUCT(SetClientAvatar, "setClientAvatar", F(std::string, id, "id") F(std::string, key, "key")                 \
           F(OptString, url, "url"))                                                                               \
    STRUCT(AddSubgraph, "addSubgraph", F(graph::SourceGraph, subgraph, "subgraph")                                 \
           F(std::optional<LayoutChange>, layout, "layout"))                                                       \
    STRUCT(SetNodeSortOrder, "setNodeSortOrder", F(std::string, id, "id") F(std::uint32_t, sort_order, "sortOrder")) \
    STRUCT(RebalanceNodeSortOrder, "rebalanceNodeSortOrder", F(std::string, parent_source_id, "parentSourceId"))   \
    STRUCT(SetSceneSortOrder, "setSceneSortOrder", F(std::string, id, "id") F(std::uint32_t, sort_order, "sortOrder")) \
    UNIT(RebalanceSceneSortOrder, "rebalanceSceneSortOrder")                                                       \
    STRUCT(SetBannerSortOrder, "setBannerSortOrder", F(std::string, id, "id")                                      \
           F(std::uint32_t, sort_order, "sortOrder"))                                                              \
    UNIT(RebalanceBannerSortOrder, "rebalanceBannerSortOrder")                                                     \
    STRUCT(RemoveBanner, "removeBanner", F(std::string, id, "id"))                                                 \
    STRUCT(RemoveClient, "removeClient", F(std::string, id, "id"))                                                 \
    STRUCT(RemoveNode, "removeNode", F(std::string, id, "id"))                                                     \
    STRUCT(RemoveSource, "removeSource", F(std::string, id, "id"))                                                 \
    STRUCT(SetActiveSceneId, "setActiveSceneId", F(std::string, id, "id"))                                         \
    STRUCT(SetBrowserUrl, "setBrowserUrl", F(std::string, id, "id") F(std::string, key, "key")                     \
           F(std::string, url, "url"))                                                                             \
    STRUCT(SetFileLooping, "setFileLooping", F(std::string, id, "id") F(std::string, key, "key")                   \
           F(bool, looping, "looping"))                                                                            \
    STRUCT(SetFilePlaybackState, "setFilePlaybackState", F(std::string, id, "id") F(std::string, key, "key")       \
           F(source::PlaybackState, playback_state, "playbackState"))                                              \
    STRUCT(SetFileRestartWhenShown, "setFileRestartWhenShown", F(std::string, id, "id")                            \
           F(std::string, key, "key") F(bool, restart_when_shown, "restartWhenShown"))                             \
    STRUCT(SetFileHideWhenDone, "setFileHideWhenDone", F(std::string, id, "id") F(std::string, key, "key")         \
           F(bool, hide_when_done, "hideWhenDone"))                                                                \
    STRUCT(UpdateFileSourcesPlaybackState, "updateFileSourcesPlaybackState",                                       \
           F(IdKeyPairs, sources, "sources") F(IdKeyPairs, hidden_nodes, "hiddenNodes")                            \
           F(source::PlaybackState, playback_state, "playbackState"))                                              \
    STRUCT(SetAudioMute, "setAudioMute", F(std::string, id, "id") F(std::string, key, "key") F(bool, mute, "mute") \
           F(OptString, muted_by_client_id, "mutedByClientId"))                                                    \
    STRUCT(SetVideoMute, "setVideoMute", F(std::string, id, "id") F(std::string, key, "key") F(bool, mute, "mute") \
           F(OptString, muted_by_client_id, "mutedByClientId"))                                                    \
    STRUCT(SetAudioVolume, "setAudioVolume", F(std::string, id, "id") F(std::string, key, "key")                   \
           F(double, volume, "volume"))                                                                            \
    STRUCT(SetAudioEchoCancellation, "setAudioEchoCancellation", F(std::string, id, "id")                          \
           F(std::string, key, "key") F(bool, echo_cancellation, "echoCancellation"))                              \
    STRUCT(SetAudioNoiseSuppression, "setAudioNoiseSuppression", F(std::string, id, "id")                          \
           F(std::string, key, "key") F(bool, noise_suppression, "noiseSuppression"))                              \
    STRUCT(SetAudioAutoGainControl, "setAudioAutoGainControl", F(std::string, id, "id")                            \
           F(std::string, key, "key") F(bool, auto_gain_control, "autoGainControl"))                               \
    STRUCT(SetAudioSourceMixers, "setAudioSourceMixers", F(std::string, id, "id") F(std::string, key, "key")       \
           F(MixerSet, mixers, "mixers"))                                                                          \
    STRUCT(SetCameraResolution, "setCameraResolution", F(std::string, id, "id") F(std::string, key, "key")         \
           F(std::uint32_t, width, "width") F(std::uint32_t, height, "height"))                                    \
    STRUCT(SetVideoDimensions, "setVideoDimensions", F(std::string, id, "id") F(std::string, key, "key")           \
           F(std::uint32_t, width, "width") F(std::uint32_t, height, "height"))                                    \
    STRUCT(SetLayout, "setLayout", F(std::string, source_id, "sourceId") F(std::string, key, "key")                \
           F(source::LayoutName, layout_name, "layoutName"))                                                       \
    STRUCT(SetNodeActive, "setNodeActive", F(std::string, id, "id") F(std::string, key, "key")                     \
           F(bool, active, "active"))                                                                              \
    STRUCT(SetNodeAlpha, "setNodeAlpha", F(std::string, id, "id") F(std::string, key, "key") F(float, alpha, "alpha")) \
    STRUCT(SetNodeLockAspectRatio, "setNodeLockAspectRatio", F(std::string, id, "id") F(std::string, key, "key")   \
           F(bool, lock_aspect_ratio, "lockAspectRatio"))                                                          \
    STRUCT(SetNodeCornerRadius, "setNodeCornerRadius", F(std::string, id, "id") F(std::string, key, "key")         \
           F(std::optional<node::CornerRadius>, corner_radius, "cornerRadius"))                                    \
    STRUCT(SetNodeBorder, "setNodeBorder", F(std::string, id, "id") F(std::string, key, "key")                     \
           F(std::optional<node::GraphicsNodeBorder>, border, "border"))                                           \
    STRUCT(SetNodeCrop, "setNodeCrop", F(std::string, id, "id") F(std::string, key, "key") F(node::Crop, crop, "crop")) \
    STRUCT(SetNodeEffects, "setNodeEffects", F(std::string, id, "id") F(std::string, key, "key")                   \
           F(Effects, effects, "effects"))                                                                         \
    STRUCT(SetNodeName, "setNodeName", F(std::string, id, "id") F(std::string, key, "key") F(std::string, name, "name")) \
    STRUCT(SetSourceName, "setSourceName", F(std::string, id, "id") F(std::string, key, "key")                     \
           F(std::string, name, "name"))                                                                           \
    STRUCT(SetNodeTransform, "setNodeTransform", F(std::string, id, "id") F(std::string, key, "key")               \
           F(float, x, "x") F(float, y, "y") F(float, rotation, "rotation") F(float, scale_x, "scaleX")            \
           F(float, scale_y, "scaleY"))                                                                            \
    STRUCT(SetSourcesError, "setSourcesError", F(IdKeyPairs, sources, "sources")                                   \
           F(std::optional<source::SourceError>, error, "error"))                                                  \
    STRUCT(SetSceneTransition, "setSceneTransition", F(SceneTransition, scene_transition, "sceneTransition"))      \
    STRUCT(SetLayoutSettings, "setLayoutSettings", F(LayoutSettings, layouts, "layouts"))                          \
    STRUCT(SetTextNodeScale, "setTextNodeScale", F(std::string, node_id, "nodeId")                                 \
           F(std::string, source_id, "sourceId") F(std::string, key, "key") F(float, x, "x") F(float, y, "y")      \
           F(float, font_size, "fontSize") F(std::uint32_t, width, "width") F(std::uint32_t, height, "height"))    \
    STRUCT(SetTextFontColor, "setTextFontColor", F(std::string, id, "id") F(std::string, key, "key")               \
           F(Rgba, font_color, "fontColor"))                                                                       \
    STRUCT(SetTextFontSize, "setTextFontSize", F(std::string, id, "id") F(std::string, key, "key")                 \
           F(float, font_size, "fontSize") F(std::uint32_t, width, "width") F(std::uint32_t, height, "height"))    \
    STRUCT(SetTextText, "setTextText", F(std::string, id, "id") F(std::string, key, "key")                         \
           F(std::string, text, "text") F(std::uint32_t, width, "width") F(std::uint32_t, height, "height"))       \
    STRUCT(SetTextFontQuery, "setTextFontQuery", F(std::string, id, "id") F(std::string, key, "key")               \
           F(fonts::FontQuery, font_query, "fontQuery") F(std::uint32_t, width, "width")                           \
           F(std::uint32_t, height, "height"))                                                                     \
    STRUCT(SetShapeColor, "setShapeColor", F(std::string, id, "id") F(std::string, key, "key") F(Rgba, color, "color")) \
    STRUCT(SetShapeType, "setShapeType", F(std::string, id, "id") F(std::string, key, "key")                       \
           F(source::ShapeType, shape_type, "shapeType"))                                                          \
    STRUCT(SetActiveBanner, "setActiveBanner", F(source::BannerType, banner_type, "bannerType")                    \
           F(std::string, scene_id, "sceneId") F(std::optional<graph::SourceGraph>, subgraph, "subgraph"))         \
    STRUCT(SetActiveComment, "setActiveComment", F(std::optional<SetActiveCommentPayload>, comment, "comment"))    \
    STRUCT(SetTheme, "setTheme", F(Theme, theme, "theme"))                                                         \
    STRUCT(SetDisplayNames, "setDisplayNames", F(bool, display_names, "displayNames"))                             \
    STRUCT(SetDisplayNameHeadlines, "setDisplayNameHeadlines", F(bool, display_name_headlines, "displayNameHeadlines")) \
    STRUCT(SetVirtualBackground, "setVirtualBackground", F(std::string, key, "key")                                \
           F(std::string, source_id, "sourceId")                                                                   \
           F(std::optional<source::VirtualBackgroundData>, virtual_background_data, "virtualBackgroundData"))      \
    STRUCT(SetAudioDevice, "setAudioDevice", F(std::string, id, "id") F(std::string, key, "key")                   \
           F(std::string, device_name, "deviceName") F(std::uint32_t, sample_rate, "sampleRate")                   \
           F(std::uint32_t, channels, "channels"))                                                                 \
    STRUCT(SwitchNodeDevice, "switchNodeDevice", F(graph::SourceGraph, updated_subgraph, "updatedSubgraph")        \
           F(std::optional<source::Source>, new_source, "newSource"))                                              \
    STRUCT(JoinGuest, "joinGuest", F(source::Source, source, "source") F(OptString, link_id, "linkId")             \
           F(std::optional<graph::SourceGraph>, placeholders, "placeholders"))                                     \
    STRUCT(AssignSource, "assignSource", F(std::string, prev_source_id, "prevSourceId")                            \
           F(std::string, next_source_id, "nextSourceId") F(bool, swap, "swap") F(OptString, scene_id, "sceneId"))  \
    STRUCT(AssignSourceToNewPlaceholder, "assignSourceToNewPlaceholder",                                           \
           F(std::string, prev_source_id, "prevSourceId") F(source::Source, placeholder, "placeholder")            \
           F(OptString, scene_id, "sceneId"))                                                                      \
    STRUCT(UnassignSource, "unassignSource", F(std::string, id, "id") F(OptString, scene_id, "sceneId")            \
           F(NewPlaceholders, placeholders, "placeholders"))                                                       \
    STRUCT(UpdateSource, "updateSource", F(source::Source, source, "source"))                                      \
    STRUCT(SetScreenShowCursor, "setScreenShowCursor", F(std::string, id, "id") F(std::string, key, "key")         \
           F(bool, show_cursor, "showCursor"))                                                                     \
    STRUCT(SetScreenEnableAudio, "setScreenEnableAudio", F(std::string, id, "id") F(std::string, key, "key")       \
           F(bool, enable_audio, "enableAudio"))
// clang-format on
