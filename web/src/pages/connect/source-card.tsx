// One source on the connect page: icon, name, detail line and its button or state.
import type { CardState } from "../../lib/connect-state";
import type { CardSource, SourceId } from "../../lib/sources";
import { storedCountText } from "../../lib/source-removal";

/** The sources that have an icon of their own; a card of any other source shows none. */
export const CARD_ICONS: readonly SourceId[] = ["messages", "notes", "mail", "documents", "chats"];

function CardIcon({ id }: { readonly id: SourceId }) {
  const common = { fill: "none", stroke: "currentColor", strokeWidth: 1.4, strokeLinecap: "round", strokeLinejoin: "round" } as const;
  return (
    <svg className="qnl-source-icon" width="22" height="22" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {id === "messages" && <path {...common} d="M4 5.5h16a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1h-9l-4.5 3.5v-3.5H4a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1z" />}
      {id === "notes" && (
        <>
          <rect {...common} x="5" y="3" width="14" height="18" rx="1.5" />
          <path {...common} d="M8.5 3v18M11.5 8h4.5M11.5 11.5h4.5" />
        </>
      )}
      {id === "documents" && (
        <>
          <path {...common} d="M6 3h8l4 4v14H6z" />
          <path {...common} d="M14 3v4h4M9 11h6M9 14h6M9 17h4" />
        </>
      )}
      {id === "mail" && (
        <>
          <rect {...common} x="3" y="5.5" width="18" height="13" rx="1.5" />
          <path {...common} d="m3.5 6.5 8.5 6.5 8.5-6.5" />
        </>
      )}
      {id === "chats" && (
        <>
          <path {...common} d="M3 4.5h12a1 1 0 0 1 1 1v7a1 1 0 0 1-1 1H9l-3.5 3v-3H3a1 1 0 0 1-1-1v-7a1 1 0 0 1 1-1z" />
          <path {...common} d="M18.5 9H21a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1h-1.5v2.5L16.5 17.5H12a1 1 0 0 1-1-1V16" />
        </>
      )}
    </svg>
  );
}

/** Properties of `SourceCard`. */
export interface SourceCardProps {
  /** The source whose card this is (its texts come from the sources table). */
  readonly source: CardSource;
  readonly state: CardState;
  readonly onConnect: () => void;
  /** Animation delay of the card's fade-up, in ms. */
  readonly delayMs: number;
  /** Items the backend stores for this source; shown, with "Remove", on a connected card. */
  readonly storedCount?: number;
  /** Asks, then removes the stored items; absent when there is nothing to remove. */
  readonly onRemove?: () => void;
  /** True while a removal of this card runs. */
  readonly removing?: boolean;
  /** Opens the folder dialog; given for the card that takes documents. */
  readonly onPickFolder?: () => void;
  /** True while files are dragged over the window: the card shows it takes them. */
  readonly dropTarget?: boolean;
}

/** A source card: idle shows the button, connecting a disabled "Connecting…", connected a green mark. */
export function SourceCard({
  source,
  state,
  onConnect,
  delayMs,
  storedCount,
  onRemove,
  removing = false,
  onPickFolder,
  dropTarget = false,
}: SourceCardProps) {
  const { id, card } = source;
  const stored = state === "connected" && storedCount !== undefined && storedCount > 0;
  return (
    <li
      className="qnl-source qnl-anim-fade-up"
      data-card={id}
      data-state={state}
      data-drop-target={dropTarget ? "" : undefined}
      style={{ animationDelay: `${delayMs}ms` }}
    >
      <span className="qnl-source-glyph">
        <CardIcon id={id} />
      </span>
      <span className="qnl-source-text">
        <span className="qnl-source-name">{card.name}</span>
        <span className="qnl-source-detail">{card.detail}</span>
        {stored && <span className="qnl-source-count">{storedCountText(storedCount)}</span>}
      </span>
      {stored && onRemove !== undefined && (
        <button
          type="button"
          className="qnl-source-remove"
          disabled={removing}
          aria-label={removing ? `Removing ${card.name}` : `Remove ${card.name}`}
          onClick={onRemove}
        >
          {removing ? "Removing…" : "Remove"}
        </button>
      )}
      {onPickFolder !== undefined && state === "idle" && (
        <button type="button" className="qnl-source-folder" aria-label={`Pick a folder for ${card.name}`} onClick={onPickFolder}>
          Folder…
        </button>
      )}
      {state === "connected" ? (
        <span className="qnl-source-connected">
          <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" focusable="false">
            <path d="M2.5 6.2 5 8.6l4.5-5" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
          </svg>
          Connected
        </span>
      ) : (
        <button
          type="button"
          className={card.filled ? "qnl-source-button" : "qnl-source-button qnl-source-button-outline"}
          disabled={state === "connecting"}
          aria-label={state === "connecting" ? `Connecting ${card.name}` : `${card.action} ${card.name}`}
          onClick={onConnect}
        >
          {state === "connecting" ? "Connecting…" : card.action}
        </button>
      )}
    </li>
  );
}
