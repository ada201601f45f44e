// Loaders of the two host-call modules, which are separate script files fetched on first use.

type HostBridgeModule = typeof import("./host-bridge");
type DocumentPickerModule = typeof import("./document-picker");

let hostBridge: Promise<HostBridgeModule> | undefined;
let documentPicker: Promise<DocumentPickerModule> | undefined;

// A failed load is forgotten so that the next call tries again.
function remember<T>(load: () => Promise<T>, clear: () => void): Promise<T> {
  return load().catch((error: unknown) => {
    clear();
    throw error;
  });
}

/** The host command wrappers (imessageStatus, ingestNotes, …), loaded once per page. */
export function loadHostBridge(): Promise<HostBridgeModule> {
  hostBridge ??= remember(
    () => import("./host-bridge"),
    () => (hostBridge = undefined),
  );
  return hostBridge;
}

/** The document picker (pickDocuments), loaded once per page. */
export function loadDocumentPicker(): Promise<DocumentPickerModule> {
  documentPicker ??= remember(
    () => import("./document-picker"),
    () => (documentPicker = undefined),
  );
  return documentPicker;
}
