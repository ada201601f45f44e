// The actions of the chat page's settings drawer: train another model, export the bundle,
// sign out.
import { jsonRequest, modelExportUrl, runsUrl } from "./backend-paths";
import { RUN_REQUEST_BODY, runJobId } from "./connect-flow";

type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

/** Shown when starting a run failed without a message. */
export const TRAIN_FAILED = "Couldn't start training.";
/** The name the exported bundle is saved under, whatever the answer calls it. */
export const BUNDLE_FILE_NAME = "personal_model_bundle.zip";
/** Site-server path that ends the session. */
export const SIGN_OUT_PATH = "/api/auth/signout";

/** Starts another run for `userId`; resolves with its job id, rejects with "HTTP {status}" on a non-OK answer. */
export async function startRetraining(fetchFn: FetchFn, userId: string, signal?: AbortSignal): Promise<string> {
  const response = await fetchFn(runsUrl(userId), { ...jsonRequest(RUN_REQUEST_BODY), signal });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return runJobId(await response.json());
}

/** The drawer's line for a failed start: the failure's message, else the general sentence. */
export function retrainFailureText(reason: unknown): string {
  if (reason instanceof Error && reason.message) return reason.message;
  if (typeof reason === "string" && reason) return reason;
  return TRAIN_FAILED;
}

/**
 * Downloads the model bundle of `userId`, with the conversation when `includeChat`; rejects
 * with "HTTP {status}" on a non-OK answer.
 */
export async function fetchBundle(fetchFn: FetchFn, userId: string, signal?: AbortSignal, includeChat = false): Promise<Blob> {
  const response = await fetchFn(modelExportUrl(userId, undefined, includeChat), { signal });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return response.blob();
}

/** The drawer's line for a failed export. */
export function exportFailureText(reason: unknown): string {
  const detail = reason instanceof Error ? reason.message : typeof reason === "string" ? reason : "";
  return detail ? `Couldn't export the bundle: ${detail}` : "Couldn't export the bundle.";
}

/**
 * Ends the site session. Resolves when the request completed, whatever its status (the page
 * signs out locally either way); rejects only when the request itself failed.
 */
export async function signOut(fetchFn: FetchFn): Promise<void> {
  await fetchFn(SIGN_OUT_PATH, { method: "POST", credentials: "same-origin" });
}
