// "/other-platforms": why there is only a Mac app. Nothing links here; the path is typed.
import { SiteFrame } from "../../components/site-frame";

export default function OtherPlatformsPage() {
  return (
    <SiteFrame>
      <h1 className="qnl-site-title">Mac first.</h1>
      <p className="qnl-site-text">
        QNL reads your iMessage, Apple Notes, and Apple Mail directly from your machine. That only works on macOS
        today. Windows and Linux are on the roadmap once the Mac app is stable.
      </p>
    </SiteFrame>
  );
}
