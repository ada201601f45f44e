// Step 1: connect the user's local sources, help with Full Disk Access, start a run.
import { useCallback, useEffect, useRef, useState } from "react";
import { AppColumn } from "../../components/app-column";
import { useConfirm } from "../../components/confirm-dialog";
import { ErrorToast } from "../../components/error-toast";
import { PermissionOverlay } from "../../components/permission-overlay";
import { userStatusUrl } from "../../lib/backend-paths";
import {
  carriesFiles,
  connectCard,
  DROP_CARD_ID,
  droppedPaths,
  HOST_DROP_EVENT,
  startRun,
  windowSourceHost,
  type ConnectEnv,
  type DocumentChoice,
} from "../../lib/connect-flow";
import {
  cardState,
  connectedCount,
  connectedFromBreakdown,
  curateUrl,
  failureText,
  footerText,
  mergePreloaded,
  runStartFailureText,
  type CardState,
  type CardStates,
} from "../../lib/connect-state";
import { isInHost } from "../../lib/host";
import { WORDS } from "../../lib/platform-words";
import {
  removeQuestion,
  removedText,
  removeSource,
  storedSourcesFromBreakdown,
  type StoredSources,
} from "../../lib/source-removal";
import { useIdentity } from "../../lib/use-identity";
import { SOURCE_CARDS, type CommandSource } from "../../lib/sources";
import type { MeQuestion } from "../../lib/chat-exports";
import { CHAT_PATH, hasTrainedModel } from "../../lib/window-ways";
import { SourceCard } from "./source-card";
import { WhoIsMeDialog } from "./who-is-me";
import "./connect.css";

/** How long the status preload may take before it is given up. */
const PRELOAD_TIMEOUT_MS = 3000;

interface OpenOverlay {
  readonly source: CommandSource;
  /** Tells one opening from the next, so each starts its own watch. */
  readonly serial: number;
}

export default function ConnectPage() {
  const { user } = useIdentity();
  const userId = user?.qnlUserId ?? "";
  const [inHost, setInHost] = useState(false);
  const [cards, setCards] = useState<CardStates>({});
  const [error, setError] = useState<string | null>(null);
  const [overlay, setOverlay] = useState<OpenOverlay | null>(null);
  const [starting, setStarting] = useState(false);
  const [stored, setStored] = useState<StoredSources>({});
  const [removing, setRemoving] = useState<string | null>(null);
  const [asking, setAsking] = useState<{ readonly question: MeQuestion; readonly answer: (name: string | null) => void } | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [removed, setRemoved] = useState<{ readonly text: string; readonly jobId: string | null } | null>(null);
  // A user who already has a model (here from the chat's "Manage sources") gets the way back.
  const [hasModel, setHasModel] = useState(false);
  // True while files are dragged over the window.
  const [dragging, setDragging] = useState(false);
  // Bumped after a connect or a removal: the stored counts are read again.
  const [countsSerial, setCountsSerial] = useState(0);
  const { ask, dialog } = useConfirm();
  // One per page: it fetches the host bridge and the picker the first time they are needed.
  const [host] = useState(windowSourceHost);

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

  // Reads the user's status breakdown once, bounded in time, and hands its body to `use` while
  // the page and the request live; a slow, failed or unreadable answer changes nothing.
  const readStatus = useCallback(
    (use: (body: unknown) => void) => {
      const request = ownRequest();
      const timeout = setTimeout(request.abort, PRELOAD_TIMEOUT_MS);
      (async () => {
        try {
          const response = await fetch(userStatusUrl(userId), { cache: "no-store", signal: request.signal });
          if (!response.ok) return;
          const body: unknown = await response.json();
          if (alive.current && !request.signal.aborted) use(body);
        } catch {
          // Nothing to change.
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
    },
    [userId, ownRequest],
  );

  // The status preload, once per user id: cards the backend already holds items for show
  // as connected, unless the user has produced a state of their own meanwhile.
  useEffect(() => {
    if (userId === "") return;
    return readStatus((body) => {
      setHasModel(hasTrainedModel(body));
      setStored(storedSourcesFromBreakdown(body));
      const ids = connectedFromBreakdown(body);
      if (ids.length > 0) setCards((states) => mergePreloaded(states, ids));
    });
  }, [userId, readStatus]);

  // The stored counts again, after a connect or a removal changed them.
  useEffect(() => {
    if (userId === "" || countsSerial === 0) return;
    return readStatus((body) => setStored(storedSourcesFromBreakdown(body)));
  }, [userId, countsSerial, readStatus]);

  const setCard = useCallback((cardId: string, state: CardState) => {
    if (!alive.current) return;
    setCards((states) => ({ ...states, [cardId]: state }));
    if (state === "connected") setCountsSerial((serial) => serial + 1);
  }, []);

  // Asks first, then deletes what is stored for the card; the card is idle again after.
  const remove = async (cardId: string, name: string) => {
    const source = stored[cardId];
    if (source === undefined || removing !== null) return;
    if (!(await ask(removeQuestion(name, source.count), "Remove"))) return;
    if (!alive.current) return;
    setError(null);
    setRemoved(null);
    setNote(null);
    setRemoving(cardId);
    const request = ownRequest();
    try {
      const result = await removeSource((input, init) => fetch(input, init), latest.current.userId, source.kinds, request.signal);
      if (!alive.current) return;
      setCards((states) => ({ ...states, [cardId]: "idle" }));
      setStored((counts) => {
        const { [cardId]: _gone, ...rest } = counts;
        return rest;
      });
      setRemoved({ text: removedText(name, result.jobId), jobId: result.jobId });
      setCountsSerial((serial) => serial + 1);
    } catch (reason) {
      if (alive.current && !request.signal.aborted) setError(`Couldn't remove ${name}: ${failureText(reason)}`);
    } finally {
      request.done();
      if (alive.current) setRemoving(null);
    }
  };

  const connect = useCallback(
    (cardId: string, choice?: DocumentChoice) => {
      const env: ConnectEnv = {
        inHost: latest.current.inHost,
        userId: latest.current.userId,
        host,
        isCurrent: () => alive.current,
        setCard,
        showError: (text) => {
          if (alive.current) setError(text);
        },
        openPermissionOverlay: (source) => {
          if (alive.current) setOverlay((open) => ({ source, serial: (open?.serial ?? 0) + 1 }));
        },
        askWhoIsMe: (question) =>
          new Promise<string | null>((resolve) => {
            if (!alive.current) {
              resolve(null);
              return;
            }
            setAsking({
              question,
              answer: (name) => {
                setAsking(null);
                resolve(name);
              },
            });
          }),
        showNote: (text) => {
          if (alive.current) setNote(text);
        },
      };
      void connectCard(cardId, env, choice);
    },
    [host, setCard],
  );

  // Files and folders dropped anywhere on the window go to the Documents card. The page only
  // takes the drop from the browser (which would open the file); the host, which knows the
  // dropped paths and lets the page read them, tells it which they are.
  useEffect(() => {
    if (!inHost) return;
    let depth = 0;
    const enter = (event: DragEvent) => {
      if (!carriesFiles(event.dataTransfer)) return;
      depth += 1;
      setDragging(true);
    };
    const over = (event: DragEvent) => {
      if (!carriesFiles(event.dataTransfer)) return;
      event.preventDefault();
      if (event.dataTransfer !== null) event.dataTransfer.dropEffect = "copy";
    };
    const leave = (event: DragEvent) => {
      if (!carriesFiles(event.dataTransfer)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const drop = (event: DragEvent) => {
      if (!carriesFiles(event.dataTransfer)) return;
      event.preventDefault();
      depth = 0;
      setDragging(false);
    };
    const dropped = (event: Event) => {
      depth = 0;
      setDragging(false);
      const paths = droppedPaths(event);
      if (paths.length > 0) connect(DROP_CARD_ID, { dropped: paths });
    };
    const drags = [
      ["dragenter", enter],
      ["dragover", over],
      ["dragleave", leave],
      ["drop", drop],
    ] as const;
    for (const [type, listener] of drags) window.addEventListener(type, listener);
    window.addEventListener(HOST_DROP_EVENT, dropped);
    return () => {
      for (const [type, listener] of drags) window.removeEventListener(type, listener);
      window.removeEventListener(HOST_DROP_EVENT, dropped);
    };
  }, [inHost, connect]);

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
          {SOURCE_CARDS.map((source, index) => (
            <SourceCard
              key={source.id}
              source={source}
              state={cardState(cards, source.id)}
              onConnect={() => connect(source.id)}
              delayMs={200 + index * 80}
              storedCount={stored[source.id]?.count}
              onRemove={() => void remove(source.id, source.card.name)}
              removing={removing === source.id}
              onPickFolder={inHost && source.id === DROP_CARD_ID ? () => connect(source.id, { pick: "folders" }) : undefined}
              dropTarget={dragging && source.id === DROP_CARD_ID}
            />
          ))}
        </ul>
        {note !== null && (
          <p className="qnl-removed" role="status">
            {note}
          </p>
        )}
        {removed !== null && (
          <p className="qnl-removed" role="status">
            {removed.text}
            {removed.jobId !== null && (
              <>
                {" "}
                <a href={curateUrl(removed.jobId, userId)}>Follow the run</a>
              </>
            )}
          </p>
        )}
        {hasModel && (
          <a className="qnl-connect-back" href={CHAT_PATH}>
            ← Back to your model
          </a>
        )}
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
          wording={overlay.source.reading.overlayWording}
          status={() => host.status(overlay.source)}
          openSettings={host.openFullDiskAccessSettings}
          onHandOver={() => {
            setOverlay(null);
            connect(overlay.source.id);
          }}
          onDismiss={() => setOverlay(null)}
        />
      )}
      {asking && <WhoIsMeDialog question={asking.question} onAnswer={asking.answer} />}
      {dialog}
      <ErrorToast message={error} />
    </>
  );
}
