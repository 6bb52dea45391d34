// The custom RTMP destination form's rules.

export interface CustomRtmpFields {
  ingestionAddress: string;
  streamKey: string;
  displayName: string;
  withCredentials: boolean;
  ingestionUsername: string;
  ingestionPassword: string;
}

type Rule = { max: number; pattern?: RegExp };
const rules: Record<string, Rule> = {
  ingestionAddress: { max: 512, pattern: /^rtmps?:\/\/.+/ },
  streamKey: { max: 512 },
  displayName: { max: 60 },
  ingestionUsername: { max: 256 },
  ingestionPassword: { max: 256 },
};

// Each field's own text key ("required", "tooLong", "invalidUrl") and the body to send.
export function validateCustomRtmp(fields: CustomRtmpFields) {
  type Text = "ingestionAddress" | "streamKey" | "displayName" | "ingestionUsername" | "ingestionPassword";
  const names: Text[] = [
    "ingestionAddress",
    "streamKey",
    "displayName",
    ...(fields.withCredentials ? (["ingestionUsername", "ingestionPassword"] as const) : []),
  ];
  const errors: Partial<Record<keyof CustomRtmpFields, string>> = {};
  const body: Record<string, string> = {};
  for (const name of names) {
    const value = fields[name];
    const rule = rules[name];
    if (!value) errors[name] = "required";
    else if (value.length > rule.max) errors[name] = "tooLong";
    else if (rule.pattern && !rule.pattern.test(value)) errors[name] = "invalidUrl";
    else body[name] = value;
  }
  return { errors, body };
}
