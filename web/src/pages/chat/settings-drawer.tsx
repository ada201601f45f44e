// The chat page's settings: the account, the actions that lead back into the flow, the
// bundle export, and sign-out.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useConfirm } from "../../components/confirm-dialog";
import { LogoMark } from "../../components/logo-mark";
import {
  BUNDLE_FILE_NAME,
  exportFailureText,
  fetchBundle,
  retrainFailureText,
  signOut,
  startRetraining,
} from "../../lib/chat-settings";
import { curateUrl } from "../../lib/connect-state";
import type { Identity } from "../../lib/local-identity";
import { DELETE_EVERYTHING_QUESTION, deleteEverything, forgetLocalIdentity } from "../../lib/source-removal";
import { resetIdentity } from "../../lib/use-identity";
import { signOutPath } from "../../lib/window-ways";
import { isInHost } from "../../lib/host";
import { ChevronIcon, CloseIcon, DatabaseIcon, DownloadIcon, RetrainIcon, SignOutIcon } from "./icons";
import { saveBlob } from "./save-file";

/** Properties of `SettingsDrawer`. */
export interface SettingsDrawerProps {
  /** The signed-in (or local) user; the model actions need one. */
  readonly user: Identity | null;
  readonly onClose: () => void;
}

type Busy = "retrain" | "export" | "signout" | "delete" | null;

const pageFetch = (input: string, init: RequestInit) => fetch(input, init);

/** The drawer, shown while mounted; Escape, the veil and the close button close it. */
export function SettingsDrawer({ user, onClose }: SettingsDrawerProps) {
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  // The conversation goes into the bundle only when the user ticks it.
  const [includeChat, setIncludeChat] = useState(false);
  const alive = useRef(true);
  // Set once the page is being left: the busy row keeps its text until the next page shows.
  const leaving = useRef(false);
  const closeButton = useRef<HTMLButtonElement>(null);
  const userId = typeof user?.qnlUserId === "string" ? user.qnlUserId : "";
  const { ask, dialog } = useConfirm();

  useEffect(() => {
    alive.current = true;
    closeButton.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      alive.current = false;
      window.removeEventListener("keydown", onKey);
    };
  }, [onClose]);

  const run = async (kind: Exclude<Busy, null>, action: () => Promise<void>, failure: (reason: unknown) => string | null) => {
    if (busy !== null) return;
    setBusy(kind);
    setError(null);
    try {
      await action();
    } catch (reason) {
      if (alive.current) setError(failure(reason));
    } finally {
      if (alive.current && !leaving.current) setBusy(null);
    }
  };

  const trainAnother = () =>
    run(
      "retrain",
      async () => {
        const jobId = await startRetraining(pageFetch, userId);
        if (!alive.current) return;
        onClose();
        leaving.current = true;
        window.location.assign(curateUrl(jobId, userId));
      },
      retrainFailureText,
    );

  const exportBundle = () =>
    run(
      "export",
      async () => {
        const blob = await fetchBundle(pageFetch, userId, undefined, includeChat);
        if (alive.current) saveBlob(blob, BUNDLE_FILE_NAME);
      },
      exportFailureText,
    );

  // A failed request only gives the button back; any answer signs out here too. In the window
  // it keeps the local identity and the model, and leads to the start page (see window-ways).
  const signOutAndLeave = () =>
    run(
      "signout",
      async () => {
        await signOut(pageFetch);
        leaving.current = true;
        resetIdentity();
        window.location.assign(signOutPath(isInHost()));
      },
      () => null,
    );

  // Asks first; then the backend forgets the user, the page its local identity.
  const deleteAll = async () => {
    if (busy !== null || !(await ask(DELETE_EVERYTHING_QUESTION, "Delete everything"))) return;
    if (!alive.current) return;
    await run(
      "delete",
      async () => {
        await deleteEverything(pageFetch, userId);
        leaving.current = true;
        let storage: Storage | null = null;
        try {
          storage = globalThis.localStorage ?? null;
        } catch {
          storage = null;
        }
        forgetLocalIdentity(storage);
        resetIdentity();
        window.location.assign("/welcome");
      },
      (reason) => `Couldn't delete: ${reason instanceof Error ? reason.message : String(reason)}`,
    );
  };

  const modelActionsOff = user === null || busy !== null;

  return (
    <div className="qnl-drawer-layer">
      <div className="qnl-drawer-veil" data-testid="settings-veil" onClick={onClose} />
      <aside className="qnl-drawer" role="dialog" aria-modal="true" aria-labelledby="qnl-drawer-title">
        <header className="qnl-drawer-header">
          <LogoMark size={20} />
          <h2 id="qnl-drawer-title" className="qnl-drawer-title">
            Settings
          </h2>
          <button ref={closeButton} type="button" className="qnl-icon-button" aria-label="Close" onClick={onClose}>
            <CloseIcon />
          </button>
        </header>
        <div className="qnl-drawer-body">
          {user !== null && (
            <section className="qnl-drawer-section">
              <h3 className="qnl-drawer-heading">Account</h3>
              <p className="qnl-drawer-email" title={user.email}>
                {user.email}
              </p>
            </section>
          )}
          <section className="qnl-drawer-section">
            <h3 className="qnl-drawer-heading">Your model</h3>
            <div className="qnl-drawer-rows">
              <DrawerRow
                label="Manage sources"
                detail="Add more data, or remove what's connected."
                icon={<DatabaseIcon />}
                disabled={busy !== null}
                onClick={() => {
                  onClose();
                  window.location.assign("/connect");
                }}
              />
              <DrawerRow
                label="Train another"
                detail="Retrain on the latest curated data."
                icon={<RetrainIcon />}
                busy={busy === "retrain"}
                disabled={modelActionsOff}
                onClick={() => void trainAnother()}
              />
              <DrawerRow
                label="Export bundle"
                detail="Download the adapter, manifest, and eval."
                icon={<DownloadIcon />}
                busy={busy === "export"}
                disabled={modelActionsOff}
                onClick={() => void exportBundle()}
              />
              <label className="qnl-drawer-option">
                <input
                  type="checkbox"
                  checked={includeChat}
                  disabled={modelActionsOff}
                  onChange={(event) => setIncludeChat(event.target.checked)}
                />
                Include the conversation in the bundle
              </label>
            </div>
            {error !== null && (
              <p className="qnl-drawer-error" role="alert">
                {error}
              </p>
            )}
          </section>
          <section className="qnl-drawer-section">
            <h3 className="qnl-drawer-heading">Your data</h3>
            <button type="button" className="qnl-delete-everything" disabled={modelActionsOff} onClick={() => void deleteAll()}>
              {busy === "delete" ? "Deleting…" : "Delete everything…"}
            </button>
          </section>
        </div>
        <footer className="qnl-drawer-footer">
          <button type="button" className="qnl-signout" disabled={busy !== null} onClick={() => void signOutAndLeave()}>
            <SignOutIcon />
            {busy === "signout" ? "Signing out…" : "Sign out"}
          </button>
        </footer>
      </aside>
      {dialog}
    </div>
  );
}

interface DrawerRowProps {
  readonly label: string;
  readonly detail: string;
  readonly icon: ReactNode;
  readonly busy?: boolean;
  readonly disabled: boolean;
  readonly onClick: () => void;
}

function DrawerRow({ label, detail, icon, busy = false, disabled, onClick }: DrawerRowProps) {
  return (
    <button type="button" className="qnl-drawer-row" disabled={disabled} aria-busy={busy} onClick={onClick}>
      <span className="qnl-drawer-tile">{icon}</span>
      <span className="qnl-drawer-row-text">
        <span className="qnl-drawer-row-label">{busy ? "Working…" : label}</span>
        <span className="qnl-drawer-row-detail">{detail}</span>
      </span>
      <span className="qnl-drawer-chevron">
        <ChevronIcon />
      </span>
    </button>
  );
}
