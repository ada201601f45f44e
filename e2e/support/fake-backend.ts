// A scriptable stand-in for the backend service: a plain Node HTTP server on loopback that
// records every request and answers from per-test scripts, with defaults for every endpoint
// the host and the pages call. One instance serves all tests of a worker; `reset()` between
// tests drops the scripts and the record.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

/** One request as the fake backend received it (CORS preflights are kept apart). */
export interface RecordedRequest {
  readonly method: string;
  /** Path without the query, still percent-encoded as sent. */
  readonly path: string;
  /** The query string after "?", or "". */
  readonly query: string;
  readonly headers: Readonly<Record<string, string | string[] | undefined>>;
  readonly body: Buffer;
  /** Values of the ":name" parts of the matched route, percent-decoded. */
  readonly params: Readonly<Record<string, string>>;
  /** The body as UTF-8 text. */
  text(): string;
  /** The body parsed as JSON (throws when it is not JSON). */
  json<T = unknown>(): T;
  /**
   * Settles when the client went away before the answer ended (an aborted fetch, a closed
   * event stream, a page that navigated); never settles for an answer sent in full.
   */
  readonly clientGone: Promise<void>;
}

/** One step of a server-sent event stream. */
export type SseStep =
  /** An event; an object `data` is sent as its JSON text. */
  | { readonly data: unknown; readonly event?: string; readonly id?: string }
  /** A pause before the next step. */
  | { readonly pauseMs: number }
  /** Waits until the test settles `until` before the next step. */
  | { readonly until: Promise<unknown> }
  /** A comment line (": text"), as keep-alives are sent. */
  | { readonly comment: string };

/** How the fake backend answers one request. */
export type Reply =
  /** A complete answer: `json` is sent as JSON, `body` as it is; default status 200. */
  | {
      readonly status?: number;
      readonly json?: unknown;
      readonly body?: string | Buffer;
      readonly headers?: Readonly<Record<string, string>>;
      /** Waits this long before answering. */
      readonly delayMs?: number;
    }
  /** A server-sent event stream; the connection ends after the last step unless `keepOpen`. */
  | { readonly sse: readonly SseStep[]; readonly keepOpen?: boolean; readonly delayMs?: number }
  /** A body streamed in chunks (chunked transfer encoding), with pauses between them. */
  | {
      readonly status?: number;
      readonly chunks: readonly (string | Buffer | { readonly pauseMs: number } | { readonly until: Promise<unknown> })[];
      readonly contentType?: string;
      readonly delayMs?: number;
    }
  /** No answer until `gate` settles (resolves: answers `then`; never: hangs until reset). */
  | { readonly gate: Promise<unknown>; readonly then: Reply }
  /** Closes the connection without an answer, like a crashed service. */
  | { readonly drop: true };

/** A reply, or a function of the request that makes one. */
export type Responder = Reply | ((request: RecordedRequest) => Reply | Promise<Reply>);

interface Route {
  readonly method: string;
  readonly pattern: RegExp;
  readonly names: readonly string[];
  // Answers used in order; the last one repeats.
  readonly replies: Responder[];
}

/** A step of `chatReplySteps`: one text delta, a pause, or a wait for the test. */
export type ChatReplyStep = string | { readonly pauseMs: number } | { readonly until: Promise<unknown> };

/**
 * The chunk stream of one chat reply as event-stream steps: "start", one text part whose
 * deltas are the strings of `steps` (pauses and waits in between), its end, "finish" and
 * "[DONE]".
 */
export function chatReplySteps(steps: readonly ChatReplyStep[], options: { messageId?: string } = {}): SseStep[] {
  const part = "text-1";
  return [
    { data: { type: "start", ...(options.messageId === undefined ? {} : { messageId: options.messageId }) } },
    { data: { type: "text-start", id: part } },
    ...steps.map((step): SseStep => (typeof step === "string" ? { data: { type: "text-delta", id: part, delta: step } } : step)),
    { data: { type: "text-end", id: part } },
    { data: { type: "finish", finishReason: "stop" } },
    { data: "[DONE]" },
  ];
}

/** The text of the default chat reply. */
export const DEFAULT_CHAT_REPLY = "hello from your model.";

/** Default answers for the endpoints of the backend service interface. */
export const DEFAULT_JOB_ID = "job-1";
const defaults: readonly [string, Responder][] = [
  ["POST /v1/users/:user/sources/items", (request) => ({ json: { accepted: itemCount(request) } })],
  ["POST /v1/users/:user/sources/upload", { json: { raw_items_ingested: 1 } }],
  ["GET /v1/users/:user/status", { json: { raw_source_breakdown: [] } }],
  ["POST /v1/users/:user/runs", { json: { job_id: DEFAULT_JOB_ID } }],
  ["GET /v1/users/:user/runs/:job/events", { sse: [{ data: "[DONE]" }] }],
  ["GET /v1/users/:user/eval/prompts", { json: { prompts: [] } }],
  ["POST /v1/users/:user/eval/judgments", { json: {} }],
  ["GET /v1/users/:user/first-meeting/opening", { json: { line: "hello." } }],
  ["POST /v1/users/:user/chat", { sse: chatReplySteps(["hello ", "from ", "your model."]) }],
  ["GET /v1/users/:user/chat/history", { json: { messages: [] } }],
  [
    "GET /v1/models/:user/export",
    { body: Buffer.from("PK\x05\x06" + "\0".repeat(18), "latin1"), headers: { "content-type": "application/zip" } },
  ],
  [
    "DELETE /v1/users/:user/sources/:kind",
    (request) => ({ json: { kind: request.params.kind, removed: { items: 0 }, model_removed: false, job_id: null } }),
  ],
  ["DELETE /v1/users/:user", (request) => ({ json: { user_id: request.params.user, removed: { items: 0 } } })],
];

function itemCount(request: RecordedRequest): number {
  try {
    const body = request.json<{ items?: unknown }>();
    return Array.isArray(body.items) ? body.items.length : 0;
  } catch {
    return 0;
  }
}

// "GET /v1/users/:user/status" → method and a pattern matching one path segment per ":name".
function compileRoute(spec: string, replies: Responder[]): Route {
  const match = /^([A-Z]+) (\/\S*)$/.exec(spec);
  if (!match) throw new Error(`route "${spec}" is not "METHOD /path"`);
  const names: string[] = [];
  const source = match[2]!
    .split("/")
    .map((part) => {
      if (part.startsWith(":")) {
        names.push(part.slice(1));
        return "([^/]*)";
      }
      return part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    })
    .join("/");
  return { method: match[1]!, pattern: new RegExp(`^${source}$`), names, replies };
}

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/** The fake backend service. */
export class FakeBackend {
  /** Requests received since the last reset, in arrival order (without CORS preflights). */
  readonly requests: RecordedRequest[] = [];
  /** CORS preflight requests received since the last reset. */
  readonly preflights: RecordedRequest[] = [];

  private readonly server: Server;
  private routes: Route[] = [];
  private readonly defaultRoutes: Route[];
  private waiters: { predicate: (r: RecordedRequest) => boolean; resolve: (r: RecordedRequest) => void }[] = [];
  private readonly open = new Set<ServerResponse>();
  private generation = 0;

  private constructor() {
    this.defaultRoutes = defaults.map(([spec, reply]) => compileRoute(spec, [reply]));
    this.server = createServer((request, response) => void this.handle(request, response));
    this.server.keepAliveTimeout = 1_000;
  }

  /** Starts a fake backend on 127.0.0.1 at a port the system picks. */
  static async start(): Promise<FakeBackend> {
    const backend = new FakeBackend();
    await new Promise<void>((done, fail) => {
      backend.server.once("error", fail);
      backend.server.listen(0, "127.0.0.1", () => done());
    });
    return backend;
  }

  /** Base URL without a trailing slash, for example "http://127.0.0.1:39211". */
  get url(): string {
    const { port } = this.server.address() as AddressInfo;
    return `http://127.0.0.1:${port}`;
  }

  /** The port the server listens on. */
  get port(): number {
    return (this.server.address() as AddressInfo).port;
  }

  /**
   * Scripts the answers of "METHOD /path" (":name" matches one path segment). Replies are
   * used in order and the last one repeats; a later script of the same route wins over an
   * earlier one and over the defaults.
   */
  on(route: string, ...replies: Responder[]): this {
    if (replies.length === 0) throw new Error(`no reply for ${route}`);
    this.routes.unshift(compileRoute(route, replies));
    return this;
  }

  /** Requests whose "METHOD /path" matches `route` (same syntax as `on`). */
  requestsTo(route: string): RecordedRequest[] {
    const compiled = compileRoute(route, []);
    return this.requests.filter((r) => r.method === compiled.method && compiled.pattern.test(r.path));
  }

  /** Resolves with the first request (already received or still to come) matching `route`. */
  waitForRequest(route: string, options: { timeoutMs?: number; nth?: number } = {}): Promise<RecordedRequest> {
    const compiled = compileRoute(route, []);
    const nth = options.nth ?? 1;
    const matches = (r: RecordedRequest) => r.method === compiled.method && compiled.pattern.test(r.path);
    const seen = this.requests.filter(matches);
    if (seen.length >= nth) return Promise.resolve(seen[nth - 1]!);
    let remaining = nth - seen.length;
    const timeoutMs = options.timeoutMs ?? 5_000;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no request ${route} (#${nth}) within ${timeoutMs} ms; received:\n${this.describe()}`));
      }, timeoutMs);
      const waiter = {
        predicate: (r: RecordedRequest) => matches(r) && --remaining === 0,
        resolve: (r: RecordedRequest) => {
          clearTimeout(timer);
          resolve(r);
        },
      };
      this.waiters.push(waiter);
    });
  }

  /** One line per recorded request, for failure messages. */
  describe(): string {
    return this.requests.map((r) => `  ${r.method} ${r.path}${r.query ? `?${r.query}` : ""}`).join("\n") || "  (none)";
  }

  /** Forgets scripts and recorded requests and ends every answer still in progress. */
  reset(): void {
    this.generation++;
    this.routes = [];
    this.requests.length = 0;
    this.preflights.length = 0;
    this.waiters = [];
    for (const response of this.open) response.destroy();
    this.open.clear();
  }

  /** Stops the server. */
  async stop(): Promise<void> {
    this.reset();
    this.server.closeAllConnections();
    await new Promise<void>((done) => this.server.close(() => done()));
  }

  private async handle(request: IncomingMessage, response: ServerResponse): Promise<void> {
    const generation = this.generation;
    this.open.add(response);
    response.once("close", () => this.open.delete(response));
    const chunks: Buffer[] = [];
    for await (const chunk of request) chunks.push(chunk as Buffer);
    const body = Buffer.concat(chunks);
    const url = new URL(request.url ?? "/", "http://fake.invalid");
    const rawPath = (request.url ?? "/").split("?")[0]!;
    const method = request.method ?? "GET";
    this.allowCors(request, response);
    const clientGone = new Promise<void>((gone) => {
      response.once("close", () => {
        if (!response.writableFinished) gone();
      });
    });

    const found = this.match(method, rawPath);
    const recorded: RecordedRequest = {
      method,
      path: rawPath,
      query: url.search.replace(/^\?/, ""),
      headers: request.headers,
      body,
      params: found?.params ?? {},
      text: () => body.toString("utf8"),
      json: <T>() => JSON.parse(body.toString("utf8")) as T,
      clientGone,
    };
    if (method === "OPTIONS") {
      this.preflights.push(recorded);
      response.writeHead(204).end();
      return;
    }
    this.requests.push(recorded);
    for (const waiter of [...this.waiters]) {
      if (waiter.predicate(recorded)) {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        waiter.resolve(recorded);
      }
    }
    if (!found) {
      response.writeHead(404, { "content-type": "application/json" });
      response.end(JSON.stringify({ detail: `no script for ${method} ${rawPath}` }));
      return;
    }
    const responder = found.route.replies.length > 1 ? found.route.replies.shift()! : found.route.replies[0]!;
    try {
      const reply = typeof responder === "function" ? await responder(recorded) : responder;
      await this.answer(reply, response, () => generation === this.generation);
    } catch (error) {
      if (!response.headersSent) response.writeHead(500, { "content-type": "text/plain" });
      response.end(`fake backend script failed: ${String(error)}`);
    }
  }

  private match(method: string, path: string): { route: Route; params: Record<string, string> } | null {
    for (const route of [...this.routes, ...this.defaultRoutes]) {
      if (route.method !== method && method !== "OPTIONS") continue;
      const found = route.pattern.exec(path);
      if (!found) continue;
      const params: Record<string, string> = {};
      route.names.forEach((name, i) => (params[name] = safeDecode(found[i + 1]!)));
      return { route, params };
    }
    return null;
  }

  // Pages call from their own origin; credentials are never sent, so the origin is echoed.
  private allowCors(request: IncomingMessage, response: ServerResponse): void {
    response.setHeader("access-control-allow-origin", request.headers.origin ?? "*");
    response.setHeader("vary", "origin");
    if (request.method === "OPTIONS") {
      response.setHeader("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      const asked = request.headers["access-control-request-headers"];
      if (asked) response.setHeader("access-control-allow-headers", asked);
      response.setHeader("access-control-allow-private-network", "true");
      response.setHeader("access-control-max-age", "600");
    }
  }

  private async answer(reply: Reply, response: ServerResponse, current: () => boolean): Promise<void> {
    if ("gate" in reply) {
      await reply.gate;
      if (!current()) return;
      return this.answer(reply.then, response, current);
    }
    if ("drop" in reply) {
      response.socket?.destroy();
      return;
    }
    if (reply.delayMs) await sleep(reply.delayMs);
    if (!current() || response.destroyed) return;
    if ("sse" in reply) {
      response.writeHead(200, {
        "content-type": "text/event-stream",
        "cache-control": "no-cache",
        connection: "keep-alive",
      });
      response.flushHeaders();
      for (const step of reply.sse) {
        if (!current() || response.destroyed) return;
        if ("pauseMs" in step) {
          await sleep(step.pauseMs);
        } else if ("until" in step) {
          await step.until;
        } else if ("comment" in step) {
          response.write(`: ${step.comment}\n\n`);
        } else {
          let frame = "";
          if (step.event) frame += `event: ${step.event}\n`;
          if (step.id) frame += `id: ${step.id}\n`;
          const data = typeof step.data === "string" ? step.data : JSON.stringify(step.data);
          for (const line of data.split("\n")) frame += `data: ${line}\n`;
          response.write(`${frame}\n`);
        }
      }
      if (!reply.keepOpen) response.end();
      return;
    }
    if ("chunks" in reply) {
      response.writeHead(reply.status ?? 200, { "content-type": reply.contentType ?? "text/plain; charset=utf-8" });
      response.flushHeaders();
      for (const chunk of reply.chunks) {
        if (!current() || response.destroyed) return;
        if (typeof chunk === "string" || Buffer.isBuffer(chunk)) response.write(chunk);
        else if ("pauseMs" in chunk) await sleep(chunk.pauseMs);
        else await chunk.until;
      }
      response.end();
      return;
    }
    const headers: Record<string, string> = { ...reply.headers };
    let payload: string | Buffer = "";
    if (reply.json !== undefined) {
      headers["content-type"] ??= "application/json";
      payload = JSON.stringify(reply.json);
    } else if (reply.body !== undefined) {
      headers["content-type"] ??= "text/plain; charset=utf-8";
      payload = reply.body;
    }
    response.writeHead(reply.status ?? 200, headers);
    response.end(payload);
  }
}
