// A run's event stream as a React hook: one stream per address, closed with the page.
import { useEffect, useRef } from "react";

/**
 * Opens the server-sent event stream at `url` (nothing while it is null) and hands the data
 * of each unnamed message to `onData`, which returns true to close the stream. A dropped
 * stream is reopened by the browser's client itself. The stream closes when the address
 * changes or the component goes away; later messages are never delivered.
 */
export function useRunStream(url: string | null, onData: (data: string) => boolean): void {
  const handler = useRef(onData);
  handler.current = onData;
  useEffect(() => {
    if (url === null) return;
    const source = new EventSource(url);
    let open = true;
    source.onmessage = (message: MessageEvent<string>) => {
      if (!open) return;
      if (handler.current(message.data)) {
        open = false;
        source.close();
      }
    };
    return () => {
      open = false;
      source.close();
    };
  }, [url]);
}
