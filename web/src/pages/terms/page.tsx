// "/terms": a placeholder until the terms are written.
import { SiteFrame } from "../../components/site-frame";

export default function TermsPage() {
  return (
    <SiteFrame>
      <h1 className="qnl-site-title">Terms.</h1>
      <p className="qnl-site-text">Formal terms will live here before launch.</p>
    </SiteFrame>
  );
}
