// What the connect page does when a card is pressed and when "Continue" starts a run,
// written against small interfaces so that every branch can be driven without a page.
import { jsonRequest, runsUrl } from "./backend-paths";
import {
  adapterStatus,
  backendKindOf,
  failureText,
  isPermissionFailure,
  needsPermission,
  unavailableText,
  type AdapterStatus,
  type BackendKind,
  type CardState,
} from "./connect-sources";

/** Reads one local source through the host. */
export interface SourceAdapter {
  /** The source's status command, read as { canRead, error }. */
  status(): Promise<AdapterStatus>;
  /** The source's ingest command for `userId` (its report is not read). */
  ingest(userId: string): Promise<unknown>;
}

/** The host commands an adapter is made of. */
export interface SourceCommands {
  status(): Promise<unknown>;
  ingest(userId: string): Promise<unknown>;
}

/** An adapter over a status and an ingest command. */
export function sourceAdapter(commands: SourceCommands): SourceAdapter {
  return {
    status: async () => adapterStatus(await commands.status()),
    ingest: (userId) => commands.ingest(userId),
  };
}

/** What connecting a card needs from the page. */
export interface ConnectEnv {
  /** Whether the page runs inside the desktop host. */
  readonly inHost: boolean;
  /** The user id, whatever it holds (a pressed button does not wait for it). */
  readonly userId: string;
  /** The adapter of a backend kind (null when there is none). */
  adapterFor(kind: BackendKind): SourceAdapter | null;
  /** Shows the file picker: the picked paths, or null when cancelled. */
  pickDocuments(): Promise<readonly string[] | null>;
  /** Uploads picked documents for the user. */
  ingestDocuments(userId: string, paths: readonly string[]): Promise<unknown>;
  /** False once the page has gone away: later results are dropped. */
  isCurrent(): boolean;
  setCard(cardId: string, state: CardState): void;
  /** Shows a line in the toast; null clears it. */
  showError(text: string | null): void;
  openPermissionOverlay(cardId: string, kind: BackendKind | null): void;
}

/**
 * Connects one card: the picker and upload for documents; for the others the status (a
 * missing permission opens the overlay, a missing source is reported) and then the ingest.
 * Outside the host, and for a card without an adapter, the card connects at once.
 */
export async function connectCard(cardId: string, env: ConnectEnv): Promise<void> {
  env.showError(null);
  env.setCard(cardId, "connecting");
  if (cardId === "documents") {
    await connectDocuments(env);
    return;
  }
  const kind = backendKindOf(cardId);
  const adapter = kind === null ? null : env.adapterFor(kind);
  if (!env.inHost || adapter === null) {
    env.setCard(cardId, "connected");
    return;
  }
  try {
    const status = await adapter.status();
    if (!env.isCurrent()) return;
    // Permission first: without it macOS hides the file itself, which reads as not found.
    if (needsPermission(status)) {
      env.setCard(cardId, "idle");
      env.openPermissionOverlay(cardId, kind);
      return;
    }
    if (status.error === "not_found") {
      env.showError(unavailableText(cardId));
      env.setCard(cardId, "idle");
      return;
    }
    await adapter.ingest(env.userId);
    if (!env.isCurrent()) return;
    env.setCard(cardId, "connected");
  } catch (reason) {
    if (!env.isCurrent()) return;
    env.setCard(cardId, "idle");
    if (isPermissionFailure(reason)) env.openPermissionOverlay(cardId, kind);
    else env.showError(failureText(reason));
  }
}

async function connectDocuments(env: ConnectEnv): Promise<void> {
  if (!env.inHost) {
    env.setCard("documents", "connected");
    return;
  }
  try {
    const paths = await env.pickDocuments();
    if (!env.isCurrent()) return;
    if (paths === null || paths.length === 0) {
      env.setCard("documents", "idle");
      return;
    }
    await env.ingestDocuments(env.userId, paths);
    if (!env.isCurrent()) return;
    env.setCard("documents", "connected");
  } catch (reason) {
    if (!env.isCurrent()) return;
    env.showError(failureText(reason));
    env.setCard("documents", "idle");
  }
}

/** The body that starts a run from the connect page. */
export const RUN_REQUEST_BODY = { skip_eval: true, skip_deploy: false } as const;

/**
 * Starts a run for `userId` and answers its job id. Fails with "HTTP {status}: {body}" on a
 * non-OK answer, and with a plain message when the answer carries no job id.
 */
export async function startRun(
  fetchFn: (input: string, init: RequestInit) => Promise<Response>,
  userId: string,
  signal?: AbortSignal,
): Promise<string> {
  const response = await fetchFn(runsUrl(userId), { ...jsonRequest(RUN_REQUEST_BODY), signal });
  if (!response.ok) throw new Error(`HTTP ${response.status}: ${await response.text()}`);
  return runJobId(await response.json());
}

/** The `job_id` of a started run's answer (a number becomes its text); throws when it has none. */
export function runJobId(body: unknown): string {
  const jobId = typeof body === "object" && body !== null ? (body as { job_id?: unknown }).job_id : undefined;
  if (typeof jobId === "number" && Number.isFinite(jobId)) return String(jobId);
  // Going on without an id would open the curate page of no run.
  if (typeof jobId !== "string" || jobId === "") throw new Error("the answer has no job_id");
  return jobId;
}
