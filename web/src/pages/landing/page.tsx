// The landing page of the public site; also what any unknown path shows inside the host.
import type { PageHead } from "../../app/page-module";
import { SITE_DESCRIPTION, SITE_TITLE } from "../../app/document";
import { SITE_BASE_URL } from "../../lib/build-settings";
import { CloserSection, FolderSection, LandingFooter, PrivacySection } from "./closing-sections";
import { HeroSection } from "./hero-section";
import { HowItWorksSection } from "./how-it-works-section";
import "./landing.css";

const shareImage = `${SITE_BASE_URL}/icon-1024.png`;

export const head: PageHead = {
  description: "Your personal model. Trained on you. Yours to keep.",
  meta: [
    { property: "og:title", content: SITE_TITLE },
    { property: "og:site_name", content: SITE_TITLE },
    { property: "og:description", content: SITE_DESCRIPTION },
    { property: "og:type", content: "website" },
    { property: "og:image", content: shareImage },
    { property: "og:image:width", content: "1024" },
    { property: "og:image:height", content: "1024" },
    { property: "og:image:alt", content: SITE_TITLE },
    { name: "twitter:card", content: "summary" },
    { name: "twitter:title", content: SITE_TITLE },
    { name: "twitter:description", content: SITE_DESCRIPTION },
    { name: "twitter:image", content: shareImage },
  ],
};

export default function LandingPage() {
  return (
    <div className="qnl-landing">
      <main>
        <HeroSection />
        <HowItWorksSection />
        <FolderSection />
        <PrivacySection />
        <CloserSection />
      </main>
      <LandingFooter />
    </div>
  );
}
