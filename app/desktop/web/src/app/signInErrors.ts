import { CloudAuthError } from "../cloud/request";

const BY_CODE: Record<string, string> = {
  invalid_email: "That email address looks malformed.",
  weak_password: "Password must be at least 8 characters.",
  email_in_use: "An account with that email already exists. Try signing in instead.",
  invalid_credentials: "Email or password is incorrect.",
  rate_limited: "Too many attempts. Wait a moment, then try again.",
  invalid_session: "Your session expired. Please sign in again.",
  account_missing: "Your session expired. Please sign in again.",
  network_error: "Could not reach the cloud server. Check your connection and try again.",
  server_error: "The server hit an unexpected error. Please try again.",
  invalid_avatar_seed: "Could not prepare that generated avatar. Try another look.",
  invalid_avatar: "Could not process that avatar. Try another image.",
};

export function signInErrorText(error: unknown, diagnostics = false, social = false): string {
  if (error instanceof CloudAuthError) {
    if (error.code === "oauth_not_configured") {
      return diagnostics
        ? "That social sign-in method is not available here. Use email and password."
        : "Could not start social sign-in. Please try again in a moment.";
    }
    return BY_CODE[error.code] ?? (error.message || "Something went wrong.");
  }
  if (error instanceof Error && error.message) return error.message;
  return social ? "Could not start social sign-in." : "Something went wrong. Try again.";
}

export const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
