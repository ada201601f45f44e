// "/privacy": the privacy statement in short, until the formal policy is written.
import { SiteFrame } from "../../components/site-frame";

const PARAGRAPHS = [
  "Connecting a source (iMessage, Apple Notes, Apple Mail, WhatsApp, or your documents) only reads data on your Mac. Nothing is sent anywhere until you choose to train.",
  "When you train, the curated examples are sent to the training service. The resulting adapter and a manifest of what was used are stored against your account.",
  "Base models are never trained on your data. Your data is never shared, and no person reads it.",
  "You can delete a source, a run, or everything at any time. Deletion is immediate, your model retrains on what remains, and the audit log shows every byte.",
];

export default function PrivacyPage() {
  return (
    <SiteFrame>
      <h1 className="qnl-site-title">Privacy.</h1>
      <p className="qnl-site-lead">Your writing never leaves your Mac unless you train.</p>
      {PARAGRAPHS.map((text) => (
        <p key={text} className="qnl-site-text">
          {text}
        </p>
      ))}
      <p className="qnl-site-text qnl-site-closing">A formal policy will live here before launch.</p>
    </SiteFrame>
  );
}
