// A fetch stand-in that records requests and answers them when the test says so.

/** One recorded request and the handles to answer it. */
export interface PendingRequest {
  readonly input: string;
  readonly init: RequestInit;
  answer(response: Response): void;
  fail(error: unknown): void;
}

/** The fake: `fetch` to hand to code, `requests` as sent. */
export interface FakeFetch {
  readonly fetch: (input: string, init: RequestInit) => Promise<Response>;
  readonly requests: PendingRequest[];
}

/** A fetch whose requests stay open until answered through `requests`. */
export function fakeFetch(): FakeFetch {
  const requests: PendingRequest[] = [];
  const fetch = (input: string, init: RequestInit): Promise<Response> =>
    new Promise<Response>((resolve, reject) => {
      requests.push({ input, init, answer: resolve, fail: reject });
    });
  return { fetch, requests };
}

/** A response with a JSON body. */
export function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

/** A response with a text body (for example the landing page's HTML). */
export function textResponse(body: string, status = 200, contentType = "text/html"): Response {
  return new Response(body, { status, headers: { "content-type": contentType } });
}
