// Sign-in through the system browser: a verifier kept by the page, its
// SHA-256 challenge handed to the website, and the session fetched once the
// website says the challenge is approved.
import type { RequestError } from "./request";

export const makeVerifier = () => {
  const bytes = crypto.getRandomValues(new Uint32Array(24));
  const alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join("");
};

export async function challengeOf(verifier: string) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

export type SignInErrorKey = "network" | "expired" | "failed";

export function signInErrorKey(error: RequestError): SignInErrorKey | null {
  if (error.aborted) return null;
  if (error.statusCode === 0) return "network";
  return error.statusCode === 404 ? "expired" : "failed";
}
