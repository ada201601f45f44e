// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "../testing/dom";
import { useRunStream } from "./use-run-stream";

// A stand-in for the browser's event stream client that the test drives.
class FakeEventSource {
  static opened: FakeEventSource[] = [];
  onmessage: ((message: MessageEvent<string>) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeEventSource.opened.push(this);
  }
  close() {
    this.closed = true;
  }
  send(data: string) {
    act(() => this.onmessage?.(new MessageEvent("message", { data })));
  }
}

function Follower({ url, seen }: { url: string | null; seen: string[] }) {
  useRunStream(url, (data) => {
    seen.push(data);
    return data === "stop";
  });
  return null;
}

afterEach(() => {
  vi.unstubAllGlobals();
  FakeEventSource.opened = [];
});

describe("useRunStream", () => {
  it("opens nothing without an address", async () => {
    vi.stubGlobal("EventSource", FakeEventSource);
    const mounted = await render(<Follower url={null} seen={[]} />);
    expect(FakeEventSource.opened).toEqual([]);
    await mounted.unmount();
  });

  it("hands over messages until the handler closes the stream", async () => {
    vi.stubGlobal("EventSource", FakeEventSource);
    const seen: string[] = [];
    const mounted = await render(<Follower url="http://backend/events" seen={seen} />);
    const [source] = FakeEventSource.opened;
    expect(source?.url).toBe("http://backend/events");
    source!.send("a");
    source!.send("stop");
    expect(source!.closed).toBe(true);
    source!.send("late");
    expect(seen).toEqual(["a", "stop"]);
    await mounted.unmount();
  });

  it("closes the stream with the page and drops what comes after", async () => {
    vi.stubGlobal("EventSource", FakeEventSource);
    const seen: string[] = [];
    const mounted = await render(<Follower url="http://backend/events" seen={seen} />);
    await mounted.unmount();
    const [source] = FakeEventSource.opened;
    expect(source!.closed).toBe(true);
    source!.send("late");
    expect(seen).toEqual([]);
    expect(FakeEventSource.opened).toHaveLength(1);
  });
});
