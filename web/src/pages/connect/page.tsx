// Step 1: connect the user's local sources, help with Full Disk Access, start a run.
import { useCallback, useEffect, useRef, useState } from "react";
import { AppColumn } from "../../components/app-column";
import { ErrorToast } from "../../components/error-toast";
import { PermissionOverlay } from "../../components/permission-overlay";
import { userStatusUrl } from "../../lib/backend-paths";
import { connectCard, startRun, type ConnectEnv } from "../../lib/connect-flow";
import {
  cardState,
  connectedCount,
  connectedFromBreakdown,
  curateUrl,
  failureText,
  footerText,
  mergePreloaded,
  overlayWording,
  runStartFailureText,
  type AdapterStatus,
  type BackendKind,
  type CardState,
  type CardStates,
} from "../../lib/connect-sources";
import { isInHost } from "../../lib/host";
import { WORDS } from "../../lib/platform-words";
import {
  hostSourceAdapter,
  ingestDocumentPaths,
  openFullDiskAccessSettings,
  pickDocumentPaths,
} from "../../lib/source-adapters";
import { useIdentity } from "../../lib/use-identity";
import { SOURCE_CARDS, SourceCard } from "./source-card";
import "./connect.css";

/** How long the status preload may take before it is given up. */
const PRELOAD_TIMEOUT_MS = 3000;

interface OpenOverlay {
  readonly cardId: string;
  readonly kind: BackendKind | null;
  /** Tells one opening from the next, so each starts its own watch. */
  readonly serial: number;
}

const notGranted = (): Promise<AdapterStatus> => Promise.resolve({ canRead: false, error: null });

export default function ConnectPage() {
  const { user } = useIdentity();
  const userId = user?.qnlUserId ?? "";
  const [inHost, setInHost] = useState(false);
  const [cards, setCards] = useState<CardStates>({});
  const [error, setError] = useState<string | null>(null);
  const [overlay, setOverlay] = useState<OpenOverlay | null>(null);
  const [starting, setStarting] = useState(false);

  // Everything the page starts stops with it: requests are aborted, host answers dropped.
  const alive = useRef(false);
  const requests = useRef(new Set<AbortController>());
  const latest = useRef({ inHost, userId });
  latest.current = { inHost, userId };

  useEffect(() => {
    alive.current = true;
    setInHost(isInHost());
    const owned = requests.current;
    return () => {
      alive.current = false;
      for (const controller of owned) controller.abort();
      owned.clear();
    };
  }, []);

  const ownRequest = useCallback(() => {
    const controller = new AbortController();
    requests.current.add(controller);
    return { signal: controller.signal, abort: () => controller.abort(), done: () => requests.current.delete(controller) };
  }, []);

  // The status preload, once per user id: cards the backend already holds items for show
  // as connected, unless the user has produced a state of their own meanwhile.
  useEffect(() => {
    if (userId === "") return;
    const request = ownRequest();
    const timeout = setTimeout(request.abort, PRELOAD_TIMEOUT_MS);
    (async () => {
      try {
        const response = await fetch(userStatusUrl(userId), { cache: "no-store", signal: request.signal });
        if (!response.ok) return;
        const ids = connectedFromBreakdown(await response.json());
        if (ids.length > 0 && alive.current && !request.signal.aborted) setCards((states) => mergePreloaded(states, ids));
      } catch {
        // A slow, failed or unreadable preload changes nothing.
      } finally {
        clearTimeout(timeout);
        request.done();
      }
    })();
    return () => {
      clearTimeout(timeout);
      request.abort();
      request.done();
    };
  }, [userId, ownRequest]);

  const setCard = useCallback((cardId: string, state: CardState) => {
    if (alive.current) setCards((states) => ({ ...states, [cardId]: state }));
  }, []);

  const connect = useCallback(
    (cardId: string) => {
      const env: ConnectEnv = {
        inHost: latest.current.inHost,
        userId: latest.current.userId,
        adapterFor: hostSourceAdapter,
        pickDocuments: pickDocumentPaths,
        ingestDocuments: ingestDocumentPaths,
        isCurrent: () => alive.current,
        setCard,
        showError: (text) => {
          if (alive.current) setError(text);
        },
        openPermissionOverlay: (id, kind) => {
          if (alive.current) setOverlay((open) => ({ cardId: id, kind, serial: (open?.serial ?? 0) + 1 }));
        },
      };
      void connectCard(cardId, env);
    },
    [setCard],
  );

  const startAndContinue = async () => {
    setError(null);
    setStarting(true);
    const request = ownRequest();
    try {
      const jobId = await startRun((input, init) => fetch(input, init), latest.current.userId, request.signal);
      if (alive.current) window.location.assign(curateUrl(jobId, latest.current.userId));
    } catch (reason) {
      if (alive.current && !request.signal.aborted) setError(runStartFailureText(failureText(reason)));
    } finally {
      request.done();
      if (alive.current) setStarting(false);
    }
  };

  const count = connectedCount(cards);
  const overlayAdapter = overlay?.kind ? hostSourceAdapter(overlay.kind) : null;

  return (
    <>
      <AppColumn
        width={520}
        step="Step 1 of 3 · Your sources"
        title={<span className="qnl-anim-fade-up">Connect your writing.</span>}
        subtitle={
          <span className="qnl-anim-fade-up" style={{ animationDelay: "100ms" }}>
            Your model learns from your own words, read here on {WORDS.thisComputer}.
          </span>
        }
      >
        <ul className="qnl-sources">
          {SOURCE_CARDS.map((card, index) => (
            <SourceCard
              key={card.id}
              card={card}
              state={cardState(cards, card.id)}
              onConnect={() => connect(card.id)}
              delayMs={200 + index * 80}
            />
          ))}
        </ul>
        <footer className="qnl-connect-footer">
          <span className="qnl-connect-count" role="status">
            {footerText(count)}
          </span>
          <button
            type="button"
            className="qnl-button-primary"
            disabled={count === 0 || starting}
            onClick={() => void startAndContinue()}
          >
            Continue
          </button>
        </footer>
      </AppColumn>
      {overlay && (
        <PermissionOverlay
          key={overlay.serial}
          wording={overlayWording(overlay.kind)}
          status={overlayAdapter ? overlayAdapter.status : notGranted}
          openSettings={openFullDiskAccessSettings}
          onHandOver={() => {
            setOverlay(null);
            connect(overlay.cardId);
          }}
          onDismiss={() => setOverlay(null)}
        />
      )}
      <ErrorToast message={error} />
    </>
  );
}
