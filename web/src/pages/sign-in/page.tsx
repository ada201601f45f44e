// "/sign-in": asks for an e-mail address and has the site server send a sign-in link.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { SiteFrame } from "../../components/site-frame";
import { DEFAULT_NEXT, failureText, readSignInQuery, requestMagicLink, type SignInQuery } from "../../lib/sign-in";
import "./sign-in.css";

type Phase = "idle" | "sending" | "sent" | "error";

const BUTTON_TEXT: Readonly<Record<Phase, string>> = {
  idle: "Continue",
  sending: "Sending…",
  sent: "Sent",
  error: "Continue",
};

export default function SignInPage() {
  // The query is only known to the page script; the pre-rendered page shows the defaults.
  const [query, setQuery] = useState<SignInQuery>({ expired: false, next: DEFAULT_NEXT });
  const [phase, setPhase] = useState<Phase>("idle");
  const [email, setEmail] = useState("");
  const [sentTo, setSentTo] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [devLink, setDevLink] = useState<string | null>(null);
  const request = useRef<AbortController | null>(null);

  useEffect(() => {
    setQuery(readSignInQuery(window.location.search));
    return () => request.current?.abort();
  }, []);

  const locked = phase === "sending" || phase === "sent";

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const address = email.trim();
    if (locked || address === "") return;
    setPhase("sending");
    setError(null);
    setDevLink(null);
    const controller = new AbortController();
    request.current = controller;
    try {
      const link = await requestMagicLink((input, init) => fetch(input, { ...init, signal: controller.signal }), address, query.next);
      if (controller.signal.aborted) return;
      setSentTo(address);
      setDevLink(link);
      setPhase("sent");
    } catch (failure) {
      if (controller.signal.aborted) return;
      setError(failureText(failure));
      setPhase("error");
    }
  };

  return (
    <SiteFrame wordmark width={384}>
      <h1 className="qnl-site-title">Sign in</h1>
      <p className="qnl-sign-in-sub">Enter your email. We'll send a link.</p>
      {query.expired && (
        <p className="qnl-sign-in-expired" role="status">
          That link is expired or already used. Send a new one.
        </p>
      )}
      {/* POST without script, so that an address never ends up in a URL. */}
      <form className="qnl-sign-in-form" method="post" onSubmit={submit}>
        <label className="qnl-visually-hidden" htmlFor="qnl-sign-in-email">
          Email
        </label>
        <input
          id="qnl-sign-in-email"
          className="qnl-sign-in-email"
          type="email"
          name="email"
          required
          autoFocus
          autoComplete="email"
          placeholder="you@example.com"
          value={email}
          disabled={locked}
          onChange={(event) => setEmail(event.target.value)}
        />
        <button className="qnl-button-primary qnl-sign-in-submit" type="submit" disabled={locked}>
          {BUTTON_TEXT[phase]}
        </button>
      </form>
      {phase === "sent" && (
        <div className="qnl-sign-in-sent" role="status">
          <p>We sent a link to {sentTo}.</p>
          <p>Open it on this device to sign in.</p>
          {devLink !== null && (
            <p className="qnl-sign-in-dev">
              Dev mode (no email service configured): <a href={devLink}>open the link here</a>.
            </p>
          )}
        </div>
      )}
      {error !== null && (
        <p className="qnl-sign-in-error" role="alert">
          {error}
        </p>
      )}
    </SiteFrame>
  );
}
