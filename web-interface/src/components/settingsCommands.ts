// The studio commands of the settings dialog. The dialog only ever shows the
// studio's own values, which the next "studio_event" brings; a refused
// command changes none of them and says so in a notice.
import type { Invoke } from "../ipc/invoker";
import type { LayoutSetting } from "../store/layouts";

export type SceneTransitionType = "cut" | "fade" | "move";

// `notify` receives the key (namespace "studioShared") of the notice to show.
export function settingsCommands(invoke: Invoke, notify: (failure: string) => void) {
  const send = (failure: string, call: () => Promise<unknown>): Promise<boolean> =>
    call().then(
      () => true,
      () => {
        notify(failure);
        return false;
      },
    );
  return {
    setSceneTransition: (type: SceneTransitionType) =>
      send("failedSceneTransition", () => invoke("set_scene_transition", { sceneTransition: { type } })),
    setDisplayNames: (displayNames: boolean) =>
      send("failedDisplayNames", () => invoke("set_display_names", { displayNames })),
    setDisplayNameHeadlines: (displayNameHeadlines: boolean) =>
      send("failedDisplayNames", () => invoke("set_display_name_headlines", { displayNameHeadlines })),
    setLayouts: (layouts: LayoutSetting[]) =>
      send("failedLayoutSettings", () => invoke("set_layout_settings", { layouts })),
  };
}
