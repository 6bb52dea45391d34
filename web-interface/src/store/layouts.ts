// The studio's dynamic layouts and their groups.

export const layoutGroups = {
  solo: "singleCam",
  soloMargin: "singleCam",
  group: "multiCam",
  cropped: "multiCam",
  spotlightLeft: "multiCam",
  spotlightRight: "multiCam",
  cinema: "media",
  newsLeft: "media",
  newsRight: "media",
  screenLeft: "media",
  screenRight: "media",
  pipTop: "media",
  pipBottom: "media",
} as const;
export type LayoutName = keyof typeof layoutGroups;

export interface LayoutSetting {
  name: LayoutName;
  group: (typeof layoutGroups)[LayoutName];
  isGroupDefault: boolean;
}

// The list after enabling or disabling one layout. The default of a group
// cannot be disabled: the list comes back unchanged.
export function setLayoutEnabled(layouts: LayoutSetting[], name: LayoutName, enabled: boolean): LayoutSetting[] {
  const present = layouts.find((l) => l.name === name);
  if (enabled) return present ? layouts : [...layouts, { name, group: layoutGroups[name], isGroupDefault: false }];
  if (!present || present.isGroupDefault) return layouts;
  return layouts.filter((l) => l.name !== name);
}

// The list after making one layout its group's default; it is added when missing.
export function setLayoutDefault(layouts: LayoutSetting[], name: LayoutName): LayoutSetting[] {
  const group = layoutGroups[name];
  const withIt = layouts.some((l) => l.name === name) ? layouts : [...layouts, { name, group, isGroupDefault: false }];
  return withIt.map((l) => (l.group === group ? { ...l, isGroupDefault: l.name === name } : l));
}
