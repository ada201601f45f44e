// "/contact": the address to write to, fixed when the pages are built.
import { SiteFrame } from "../../components/site-frame";
import { CONTACT_ADDRESS } from "../../lib/build-settings";

export default function ContactPage() {
  return (
    <SiteFrame>
      <h1 className="qnl-site-title">Contact.</h1>
      <p className="qnl-site-lead">
        <a href={`mailto:${CONTACT_ADDRESS}`}>{CONTACT_ADDRESS}</a>
      </p>
    </SiteFrame>
  );
}
