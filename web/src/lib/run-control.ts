// A run beyond one page: finding the one still going (a window opened after another was
// closed follows it again) and asking it to stop.
import { jsonRequest, runStopUrl, userStatusUrl } from "./backend-paths";

type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

/** The job id of the status answer's `latest_run` while it is still running, else null. */
export function runningJobId(status: unknown): string | null {
  if (typeof status !== "object" || status === null) return null;
  const run = (status as { latest_run?: unknown }).latest_run;
  if (typeof run !== "object" || run === null) return null;
  const { job_id: jobId, state } = run as { job_id?: unknown; state?: unknown };
  return state === "running" && typeof jobId === "string" && jobId !== "" ? jobId : null;
}

/** The user's running run, asked of the backend; null when none goes or the backend cannot tell. */
export async function findRunningJob(fetchFn: FetchFn, userId: string, signal?: AbortSignal): Promise<string | null> {
  try {
    const response = await fetchFn(userStatusUrl(userId), { cache: "no-store", signal });
    if (!response.ok) return null;
    return runningJobId(await response.json());
  } catch {
    return null;
  }
}

/** The result of asking a run to stop. */
export type StopAnswer = "stopping" | "ended";

/**
 * Asks the run to stop at its next step boundary: "stopping" once accepted, "ended" when it
 * had ended already (the stream then says how); rejects with "HTTP {status}" otherwise.
 */
export async function stopRun(fetchFn: FetchFn, userId: string, jobId: string): Promise<StopAnswer> {
  const response = await fetchFn(runStopUrl(userId, jobId), jsonRequest({}));
  if (response.status === 409) return "ended";
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return "stopping";
}

/** The line shown when asking for the stop failed. */
export function stopFailureText(reason: unknown): string {
  const detail = reason instanceof Error ? reason.message : "";
  return detail ? `Couldn't stop training: ${detail}` : "Couldn't stop training.";
}
