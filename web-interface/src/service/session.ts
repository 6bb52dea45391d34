// The session's token as the program keeps it. A read that fails is tried
// again, then reported: taken for "no token", it would sign the user out and
// send the service's requests without it.
import type { Invoke } from "../ipc/invoker";
import { defaultSleep } from "./request";

export const kTokenReadAttempts = 3;
export const kTokenRetryMs = 250;

export async function readAuthToken(
  invoke: Invoke,
  sleep: (ms: number) => Promise<void> = defaultSleep,
): Promise<string | null> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await invoke("get_auth_token");
    } catch (error) {
      if (attempt >= kTokenReadAttempts) throw error;
      await sleep(kTokenRetryMs * attempt);
    }
  }
}
